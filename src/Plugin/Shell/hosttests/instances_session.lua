-- Ardour's headless Lua interpreter (ardour7-lua) with the Dummy backend
-- running in real time: a session with many MIDI tracks, each with one
-- instance of an instrument, built by one run ("build") and measured by
-- another that loads it ("measure"). The measuring run reads the process's
-- CPU time from /proc/self/stat over a stretch with the transport stopped and
-- then over a stretch rolling, and the instruments' processing time per cycle
-- from the host's own statistics for each stretch.
--
-- Why two runs: Ardour 7.3 is not safe to build such a session in while its
-- engine processes it.
--  * It rebuilds its parallel process graph on every route and processor
--    change, and the new graph writes into the nodes' activation tables while
--    the process threads read them (a crash in GraphNode::finish). The build
--    run therefore processes with one thread, which has no such graph; the
--    measuring run loads the finished session with the default threads
--    (all cores but one), and loading builds the graph once.
--  * A MIDI track made with strict I/O first shrinks its outputs to the one
--    MIDI port its empty chain needs and then, when the instrument is added,
--    registers "audio_out 1" again; if the port it dropped is still
--    referenced elsewhere (the auto-connect thread, a process cycle) that
--    name is still taken, Ardour fails to register the port and dies of an
--    uncaught exception. An instrument that instantiates in microseconds
--    (Reasonable Synth) hits this often. The tracks are therefore made
--    without strict I/O, so that their audio outputs are never dropped, and
--    switched to strict I/O once the instrument is in: the same ports,
--    connections and processors as a track made with strict I/O.
--
-- Environment:
--   MORVEL_STAGE         "build" or "measure"
--   MORVEL_SESSION_DIR   the session folder (created by "build")
--   MORVEL_INSTRUMENT    the LV2 URI of the instrument
--   MORVEL_PRESET        a preset of it to load in every instance ("build", optional)
--   MORVEL_INSTANCES     how many tracks (default 30)
--   MORVEL_SECONDS       how long each stretch lasts ("measure", default 20)
--   MORVEL_RATE          the session's sample rate (default 48000)
--   MORVEL_PERIOD        the engine's period in frames (default 128)
-- Prints "instances_session: built in <s>" or "loaded in <s>" and
-- "process threads <n>", then, when measuring, for each stretch ("stopped",
-- then "rolling"):
--   "instances_session: <stretch> cpu <% of one core> wall <s>
--    cycle <mean of the instances' mean µs> <lowest mean> <highest mean> <highest max>
--    xruns <during the stretch>"
-- and exits with status 0.

local function say (text)
	print ("instances_session: " .. text)
	io.stdout:flush ()
end

local function fail (text)
	say (text)
	os.exit (1)
end

local stage = os.getenv ("MORVEL_STAGE") or fail ("MORVEL_STAGE is not set")
local dir = os.getenv ("MORVEL_SESSION_DIR") or fail ("MORVEL_SESSION_DIR is not set")
local uri = os.getenv ("MORVEL_INSTRUMENT") or fail ("MORVEL_INSTRUMENT is not set")
local preset_label = os.getenv ("MORVEL_PRESET")
local count = tonumber (os.getenv ("MORVEL_INSTANCES") or "30")
local seconds = tonumber (os.getenv ("MORVEL_SECONDS") or "20")
local rate = tonumber (os.getenv ("MORVEL_RATE") or "48000")
local period = tonumber (os.getenv ("MORVEL_PERIOD") or "128")
local name = "instances"
if stage ~= "build" and stage ~= "measure" then fail ("MORVEL_STAGE is neither build nor measure") end

local function stat_fields ()
	local file = io.open ("/proc/self/stat") or fail ("can't read /proc/self/stat")
	local line = file:read ("*l")
	file:close ()
	-- The command name may hold spaces; the fields after it are plain.
	local fields = {line:match ("^(%d+)")}
	for field in line:match ("%) (.*)$"):gmatch ("%S+") do fields[#fields + 1] = field end
	return fields
end

-- CPU time of the whole process (all threads) in clock ticks, and the
-- uptime clock, both at 100 per second.
local function cpu_ticks ()
	-- utime and stime are fields 14 and 15 of the line, 13 and 14 after the
	-- pid and the name.
	local fields = stat_fields ()
	return tonumber (fields[13]) + tonumber (fields[14])
end

local function uptime_ticks ()
	local file = io.open ("/proc/uptime") or fail ("can't read /proc/uptime")
	local up = tonumber (file:read ("*l"):match ("^(%S+)"))
	file:close ()
	return up * 100
end

-- The engine's process threads ("RT-main-…", "RT-1-…", …).
local function process_threads ()
	local list = io.popen ("cat /proc/" .. stat_fields ()[1] .. "/task/*/comm")
	local threads = 0
	for line in list:lines () do
		if line:match ("^RT%-") then threads = threads + 1 end
	end
	list:close ()
	return threads
end

local function instrument_of (track)
	local i = 0
	while true do
		local proc = track:nth_plugin (i)
		if proc:isnil () then return nil end
		local insert = proc:to_insert ()
		if not insert:isnil () and insert:plugin (0):unique_id () == uri then return insert:to_plugininsert () end
		i = i + 1
	end
end

local started = uptime_ticks ()
local function since_start () return (uptime_ticks () - started) / 100 end

ARDOUR.config ():set_processor_usage (stage == "build" and 1 or -1)
local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if not backend then fail ("no Dummy backend") end
AudioEngine:set_sample_rate (rate)
AudioEngine:set_buffer_size (period)

if stage == "build" then
	if not create_session (dir, name, rate) then fail ("can't create a session in " .. dir) end
	local info = ARDOUR.LuaAPI.new_plugin_info (uri, ARDOUR.PluginType.LV2)
	if info:isnil () then fail (uri .. " (LV2) is not installed") end
	for n = 1, count do
		local track = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
			ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), false, info, nil, nil, 1, "Instrument " .. n,
			ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()
		if not track:set_strict_io (true) then fail ("track " .. n .. " can't have strict I/O") end
		local instrument = instrument_of (track) or fail ("track " .. n .. " has no " .. uri)
		if preset_label then
			local plugin = instrument:plugin (0)
			local preset = plugin:preset_by_label (preset_label)
			if preset == nil then fail ("the preset " .. preset_label .. " is not installed") end
			if not plugin:load_preset (preset) then fail ("can't load the preset " .. preset_label) end
		end
	end
	say (string.format ("built in %.2f s", since_start ()))
	say ("process threads " .. process_threads ())
	-- Let every instance finish loading before its state is saved.
	ARDOUR.LuaAPI.usleep (3000000)
	if Session:save_state ("", false, false, false, false, false) ~= 0 then fail ("can't save the session") end
	say (string.format ("saved at %.2f s", since_start ()))
	close_session ()
	os.exit (0)
end

if not load_session (dir, name) then fail ("can't load the session in " .. dir) end
say (string.format ("loaded in %.2f s", since_start ()))
say ("process threads " .. process_threads ())
if backend:buffer_size () ~= period then fail ("the engine runs with " .. backend:buffer_size () .. " frames, not " .. period) end
if AudioEngine:freewheeling () then fail ("the engine is freewheeling") end

local instruments = {}
for route in Session:get_routes ():iter () do
	if not route:to_track ():isnil () then
		instruments[#instruments + 1] = instrument_of (route) or fail (route:name () .. " has no " .. uri)
	end
end
if #instruments ~= count then fail ("the session has " .. #instruments .. " instruments, not " .. count) end

-- Let every instance finish loading before the clock starts.
ARDOUR.LuaAPI.usleep (3000000)

local function stretch (label)
	for _, instrument in ipairs (instruments) do instrument:clear_stats () end
	local xruns0 = Session:get_xrun_count ()
	local cpu0, wall0 = cpu_ticks (), uptime_ticks ()
	ARDOUR.LuaAPI.usleep (seconds * 1000000)
	local cpu1, wall1 = cpu_ticks (), uptime_ticks ()
	local xruns = Session:get_xrun_count () - xruns0
	local sum, lowest, highest, worst, counted = 0, math.huge, 0, 0, 0
	for _, instrument in ipairs (instruments) do
		local ok, stats = instrument:get_stats (0, 0, 0, 0)
		if ok then
			sum = sum + stats[3]
			lowest = math.min (lowest, stats[3])
			highest = math.max (highest, stats[3])
			worst = math.max (worst, stats[2])
			counted = counted + 1
		end
	end
	if counted == 0 then fail ("the host has no processing statistics of the instruments") end
	say (string.format ("%s cpu %.1f wall %.2f cycle %.2f %.2f %.2f %.2f xruns %d",
		label, 100 * (cpu1 - cpu0) / (wall1 - wall0), (wall1 - wall0) / 100,
		sum / counted, lowest, highest, worst, xruns))
end

stretch ("stopped")
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (1000000)
if not Session:transport_rolling () then fail ("the transport does not roll") end
stretch ("rolling")
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
close_session ()
