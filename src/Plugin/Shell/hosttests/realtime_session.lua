-- Ardour's headless Lua interpreter (ardour7-lua) with the Dummy backend
-- running in real time: a MIDI track with one instrument and the dense phrase
-- player rolls for a while, then the instrument's processing time per period
-- and the engine's xruns are printed.
--
-- Environment:
--   MORVEL_SESSION_DIR   the session folder (created)
--   MORVEL_RATE          the session's sample rate (default 48000)
--   MORVEL_PERIOD        the engine's period in frames (default 64)
--   MORVEL_SECONDS       how long the transport rolls (default 60)
--   MORVEL_INSTRUMENT    the LV2 URI of the instrument
--   MORVEL_PRESET        a preset of it to load (optional)
--   MORVEL_PHRASE        the Lua player of the phrase (default "MORVEL dense phrase")
-- Prints "realtime_session: stats <min> <max> <avg> <dev> xruns <n>
-- rolled <frames> peak <dBFS>" (times in microseconds; the track's loudest
-- peak while rolling) and exits with status 0.

local function fail (text)
	print ("realtime_session: " .. text)
	os.exit (1)
end

local dir = os.getenv ("MORVEL_SESSION_DIR") or fail ("MORVEL_SESSION_DIR is not set")
local rate = tonumber (os.getenv ("MORVEL_RATE") or "48000")
local period = tonumber (os.getenv ("MORVEL_PERIOD") or "64")
local seconds = tonumber (os.getenv ("MORVEL_SECONDS") or "60")
local uri = os.getenv ("MORVEL_INSTRUMENT") or fail ("MORVEL_INSTRUMENT is not set")
local preset_label = os.getenv ("MORVEL_PRESET")
local phrase_name = os.getenv ("MORVEL_PHRASE") or "MORVEL dense phrase"

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if not backend then fail ("no Dummy backend") end
AudioEngine:set_sample_rate (rate)
AudioEngine:set_buffer_size (period)
if not create_session (dir, "realtime", rate) then fail ("can't create a session in " .. dir) end
if backend:buffer_size () ~= period then fail ("the engine runs with " .. backend:buffer_size () .. " frames, not " .. period) end
if AudioEngine:freewheeling () then fail ("the engine is freewheeling") end

local info = ARDOUR.LuaAPI.new_plugin_info (uri, ARDOUR.PluginType.LV2)
if info:isnil () then fail (uri .. " (LV2) is not installed") end
local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
	ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, info, nil, nil, 1, "Instrument",
	ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
local track = tracks:front ()
local instrument = nil
local i = 0
while true do
	local proc = track:nth_plugin (i)
	if proc:isnil () then break end
	local insert = proc:to_insert ()
	if not insert:isnil () and insert:plugin (0):unique_id () == uri then instrument = insert:to_plugininsert () end
	i = i + 1
end
if not instrument then fail ("the track has no " .. uri) end
if preset_label then
	local plugin = instrument:plugin (0)
	local preset = plugin:preset_by_label (preset_label)
	if preset == nil then fail ("the preset " .. preset_label .. " is not installed") end
	if not plugin:load_preset (preset) then fail ("can't load the preset " .. preset_label) end
end
local phrase = ARDOUR.LuaAPI.new_luaproc (Session, phrase_name)
if phrase:isnil () then fail ("no phrase script " .. phrase_name) end
track:add_processor_by_index (phrase, 0, nil, true)

-- Let the instrument finish loading before the clock starts.
ARDOUR.LuaAPI.usleep (2000000)
local xruns_before = Session:get_xrun_count ()
instrument:clear_stats ()
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
local waited = 0
local loudest = -200
-- Rolls until the transport has played the time, or half a minute longer.
while waited < seconds * 1000 + 30000 and Session:transport_sample () < seconds * rate do
	ARDOUR.LuaAPI.usleep (100000)
	waited = waited + 100
	for channel = 0, 1 do
		loudest = math.max (loudest, track:peak_meter ():meter_level (channel, ARDOUR.MeterType.MeterPeak))
	end
end
local rolled = Session:transport_sample ()
local ok, stats = instrument:get_stats (0, 0, 0, 0)
local xruns = Session:get_xrun_count () - xruns_before
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
if not ok then fail ("the host has no processing statistics of the instrument") end
print (string.format ("realtime_session: stats %.3f %.3f %.3f %.3f xruns %d rolled %d peak %.1f",
	stats[1], stats[2], stats[3], stats[4], xruns, rolled, loudest))
close_session ()
