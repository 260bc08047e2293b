ardour {
	["type"]    = "dsp",
	name        = "MORVEL phrase",
	category    = "Utility",
	license     = "MIT",
	author      = "MORVEL",
	description = [[Plays the demo phrase from the transport position: C4, E4, G4 and C5 for half a second each, then the four together for a second.]]
}

-- The same notes as the demo tool's phrase (key, start, end in seconds).
local phrase = {
	{ 60, 0.0, 0.5 }, { 64, 0.5, 1.0 }, { 67, 1.0, 1.5 }, { 72, 1.5, 2.0 },
	{ 60, 2.0, 3.0 }, { 64, 2.0, 3.0 }, { 67, 2.0, 3.0 }, { 72, 2.0, 3.0 },
}

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }
end

function dsp_has_midi_input () return true end
function dsp_has_midi_output () return true end

function dsp_run (_, _, n_samples)
	local rate = Session:nominal_sample_rate ()
	local first = Session:transport_sample ()
	local events = {}
	if Session:transport_rolling () then
		for _, note in ipairs (phrase) do
			local on = math.floor (note[2] * rate + 0.5)
			local off = math.floor (note[3] * rate + 0.5)
			if on >= first and on < first + n_samples then
				table.insert (events, { time = on - first + 1, data = { 0x90, note[1], 100 } })
			end
			if off >= first and off < first + n_samples then
				table.insert (events, { time = off - first + 1, data = { 0x80, note[1], 0 } })
			end
		end
	end
	table.sort (events, function (a, b) return a.time < b.time end)
	for i, e in ipairs (events) do
		midiout[i] = e
	end
end
