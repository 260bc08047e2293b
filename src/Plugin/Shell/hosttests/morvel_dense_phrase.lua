ardour {
	["type"]    = "dsp",
	name        = "MORVEL dense phrase",
	category    = "Utility",
	license     = "MIT",
	author      = "MORVEL",
	description = [[Holds many sampled notes at once from the transport position: the looped long sound on key 96 on all sixteen channels, a new bass note (keys 60-84) every 1/48 s held for a second, and a drum hit (keys 36-51) every 1/8 s.]]
}

-- Each pattern: a note every `step` seconds from `first`, held `hold`
-- seconds, its key and channel from the step's number, until `last`.
local patterns = {
	-- The looped long sound, once per channel, held to the end.
	{ first = 0.0, step = 0.05, count = 16, hold = 58.0, key = function (k) return 96 end,
	  channel = function (k) return k end, velocity = 90 },
	{ first = 1.0, step = 1 / 48, last = 58.0, hold = 1.0, key = function (k) return 60 + k % 25 end,
	  channel = function (k) return k % 16 end, velocity = 100 },
	{ first = 0.0, step = 1 / 8, last = 58.0, hold = 0.1, key = function (k) return 36 + k % 16 end,
	  channel = function (k) return 9 end, velocity = 100 },
}

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }
end

function dsp_has_midi_input () return true end
function dsp_has_midi_output () return true end

local function steps (p)
	if p.count then return p.count end
	return math.floor ((p.last - p.first) / p.step) + 1
end

-- The steps k whose time (seconds, plus `delay`) falls in [from, to) frames.
local function each_in (p, rate, delay, from, to, emit)
	local lo = math.max (0, math.floor (((from / rate) - delay - p.first) / p.step) - 1)
	local hi = math.min (steps (p) - 1, math.floor (((to / rate) - delay - p.first) / p.step) + 1)
	for k = lo, hi do
		local at = math.floor ((p.first + k * p.step + delay) * rate + 0.5)
		if at >= from and at < to then emit (k, at) end
	end
end

function dsp_run (_, _, n_samples)
	local events = {}
	if Session:transport_rolling () then
		local rate = Session:nominal_sample_rate ()
		local first = Session:transport_sample ()
		local last = first + n_samples
		for _, p in ipairs (patterns) do
			each_in (p, rate, 0, first, last, function (k, at)
				table.insert (events, { time = at - first + 1, data = { 0x90 + p.channel (k), p.key (k), p.velocity } })
			end)
			each_in (p, rate, p.hold, first, last, function (k, at)
				table.insert (events, { time = at - first + 1, data = { 0x80 + p.channel (k), p.key (k), 0 } })
			end)
		end
	end
	-- Note-offs before note-ons at one time, so no new note is cut by an old one's end.
	table.sort (events, function (a, b)
		if a.time ~= b.time then return a.time < b.time end
		return a.data[1] < b.data[1]
	end)
	for i, e in ipairs (events) do
		midiout[i] = e
	end
end
