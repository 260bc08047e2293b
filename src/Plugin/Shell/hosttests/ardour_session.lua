-- Ardour's headless Lua interpreter (ardour7-lua) with the Dummy backend:
-- a MIDI track with MORVEL and its demo preset plays the demo phrase, and
-- the session's output is exported to a WAV file.
--
-- Environment:
--   MORVEL_SESSION_DIR   the session folder (created by "create")
--   MORVEL_RATE          the session's sample rate
--   MORVEL_OUT           the WAV file to write
--   MORVEL_MODE          "create": a new session with the track; "automate":
--                        the same with host parameter 0 automated to 0 from
--                        one second on; "reopen": load the saved session
--                        and export it again
--   MORVEL_PRESET        the preset to load (default "MORVEL Demo")
--   MORVEL_PHRASE        the Lua player of the phrase (default "MORVEL phrase")
--   MORVEL_SECONDS       the length exported (default 3.5)
--   MORVEL_AUTOMATION    "before after seconds": host parameter 0's normalised
--                        value before and from the time on, ramping over the
--                        tenth of a second before it ("automate" only; default
--                        the pluck's level, then 0 from one second)
-- Exits with status 0 after a successful export.

local function fail (text)
	print ("ardour_session: " .. text)
	os.exit (1)
end

local dir = os.getenv ("MORVEL_SESSION_DIR") or fail ("MORVEL_SESSION_DIR is not set")
local rate = tonumber (os.getenv ("MORVEL_RATE") or "48000")
local out = os.getenv ("MORVEL_OUT") or fail ("MORVEL_OUT is not set")
local mode = os.getenv ("MORVEL_MODE") or "create"
local preset_label = os.getenv ("MORVEL_PRESET") or "MORVEL Demo"
local phrase_name = os.getenv ("MORVEL_PHRASE") or "MORVEL phrase"
local seconds = tonumber (os.getenv ("MORVEL_SECONDS") or "3.5")
local uri = "https://morvel.audio/plugins/morvel"
local name = "morvel"

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if not backend then fail ("no Dummy backend") end
AudioEngine:set_sample_rate (rate)

local function find_instrument (track)
	local i = 0
	while true do
		local proc = track:nth_plugin (i)
		if proc:isnil () then return nil end
		local insert = proc:to_insert ()
		if not insert:isnil () and insert:plugin (0):unique_id () == uri then return proc end
		i = i + 1
	end
end

if mode == "reopen" then
	if not load_session (dir, name) then fail ("can't load the session in " .. dir) end
else
	if not create_session (dir, name, rate) then fail ("can't create a session in " .. dir) end
	local info = ARDOUR.LuaAPI.new_plugin_info (uri, ARDOUR.PluginType.LV2)
	if info:isnil () then fail ("MORVEL (LV2) is not installed") end
	local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
		ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, info, nil, nil, 1, "MORVEL",
		ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
	local track = tracks:front ()
	local instrument = find_instrument (track)
	if not instrument then fail ("the track has no MORVEL") end
	local plugin = instrument:to_insert ():plugin (0)
	local preset = plugin:preset_by_label (preset_label)
	if preset == nil then fail ("the preset " .. preset_label .. " is not installed") end
	if not plugin:load_preset (preset) then fail ("can't load the preset " .. preset_label) end

	local phrase = ARDOUR.LuaAPI.new_luaproc (Session, phrase_name)
	if phrase:isnil () then fail ("no phrase script") end
	track:add_processor_by_index (phrase, 0, nil, true)

	if mode == "automate" then
		-- The framework's LV2 parameters are plug-in properties (patch:writable),
		-- not control ports: find host parameter 0 among the property controls.
		local automatable = instrument:to_insert ():to_plugininsert ():to_automatable ()
		local control = nil
		for parameter in automatable:all_automatable_params ():iter () do
			local candidate = automatable:automation_control (parameter, false)
			if not candidate:isnil () and candidate:name () == "property-" .. uri .. ":p0" then control = candidate end
		end
		if not control then fail ("host parameter 0 is not automatable") end
		-- By default the demo's level (-6 dB on the synth's -60 to +18 dB
		-- scale) for the first second, then 0.
		local before, after = 54 / 78, 0.0
		local switch = rate + 1
		local ramp = 1
		local levels = os.getenv ("MORVEL_AUTOMATION")
		if levels then
			-- Ardour merges a point into one that lies a few samples before
			-- it, so the step ramps over the tenth of a second before the time.
			local b, a, t = levels:match ("^(%S+)%s+(%S+)%s+(%S+)$")
			if not t then fail ("MORVEL_AUTOMATION is not \"before after seconds\"") end
			before, after = tonumber (b), tonumber (a)
			switch = math.floor (tonumber (t) * rate + 0.5)
			ramp = math.floor (rate / 10)
		end
		local list = control:alist ()
		list:add (Temporal.timepos_t (0), before, false, true)
		list:add (Temporal.timepos_t (switch - ramp), before, false, true)
		list:add (Temporal.timepos_t (switch), after, false, true)
		control:set_automation_state (ARDOUR.AutoState.Play)
	end
	Session:save_state ("", false, false, false, false, false)
end

local export = Session:simple_export ()
export:set_range (0, math.floor (seconds * rate))
export:set_folder (out:match ("^(.*)/[^/]*$"))
export:set_name (out:match ("([^/]*)%.wav$"))
-- "WAV @ session-rate"
if not export:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348") then fail ("no WAV export preset") end
if not export:check_outputs () then fail ("the session has no outputs to export") end
if not export:run_export () then fail ("the export failed") end
print ("ardour_session: exported " .. out)
close_session ()
