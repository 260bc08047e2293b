-- Ardour's headless Lua interpreter (ardour7-lua) with the Dummy backend
-- running in real time: a session with many MIDI tracks, each with one
-- instance of an instrument. The process's CPU time is read from
-- /proc/self/stat over a stretch with the transport stopped and then over a
-- stretch rolling, and the instruments' processing time per cycle from the
-- host's own statistics for each stretch.
--
-- Environment:
--   MORVEL_SESSION_DIR   the session folder (created)
--   MORVEL_INSTRUMENT    the LV2 URI of the instrument
--   MORVEL_PRESET        a preset of it to load in every instance (optional)
--   MORVEL_INSTANCES     how many tracks (default 30)
--   MORVEL_SECONDS       how long each stretch lasts (default 20)
--   MORVEL_RATE          the session's sample rate (default 48000)
--   MORVEL_PERIOD        the engine's period in frames (default 128)
-- Prints, for each stretch ("stopped", then "rolling"):
--   "instances_session: <stretch> cpu <% of one core> wall <s>
--    cycle <mean of the instances' mean µs> <lowest mean> <highest mean> <highest max>"
-- and exits with status 0.

local function fail (text)
	print ("instances_session: " .. text)
	os.exit (1)
end

local dir = os.getenv ("MORVEL_SESSION_DIR") or fail ("MORVEL_SESSION_DIR is not set")
local uri = os.getenv ("MORVEL_INSTRUMENT") or fail ("MORVEL_INSTRUMENT is not set")
local preset_label = os.getenv ("MORVEL_PRESET")
local count = tonumber (os.getenv ("MORVEL_INSTANCES") or "30")
local seconds = tonumber (os.getenv ("MORVEL_SECONDS") or "20")
local rate = tonumber (os.getenv ("MORVEL_RATE") or "48000")
local period = tonumber (os.getenv ("MORVEL_PERIOD") or "128")

-- CPU time of the whole process (all threads) in clock ticks, and the
-- uptime clock, both at 100 per second.
local function cpu_ticks ()
	local file = io.open ("/proc/self/stat") or fail ("can't read /proc/self/stat")
	local line = file:read ("*l")
	file:close ()
	-- The command name may hold spaces; the fields after it are plain.
	local rest = line:match ("%) (.*)$")
	local fields = {}
	for field in rest:gmatch ("%S+") do fields[#fields + 1] = field end
	-- utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
	return tonumber (fields[12]) + tonumber (fields[13])
end

local function uptime_ticks ()
	local file = io.open ("/proc/uptime") or fail ("can't read /proc/uptime")
	local up = tonumber (file:read ("*l"):match ("^(%S+)"))
	file:close ()
	return up * 100
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if not backend then fail ("no Dummy backend") end
AudioEngine:set_sample_rate (rate)
AudioEngine:set_buffer_size (period)
if not create_session (dir, "instances", rate) then fail ("can't create a session in " .. dir) end
if backend:buffer_size () ~= period then fail ("the engine runs with " .. backend:buffer_size () .. " frames, not " .. period) end
if AudioEngine:freewheeling () then fail ("the engine is freewheeling") end

local info = ARDOUR.LuaAPI.new_plugin_info (uri, ARDOUR.PluginType.LV2)
if info:isnil () then fail (uri .. " (LV2) is not installed") end

local instruments = {}
for n = 1, count do
	local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
		ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, info, nil, nil, 1, "Instrument " .. n,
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
	if not instrument then fail ("track " .. n .. " has no " .. uri) end
	if preset_label then
		local plugin = instrument:plugin (0)
		local preset = plugin:preset_by_label (preset_label)
		if preset == nil then fail ("the preset " .. preset_label .. " is not installed") end
		if not plugin:load_preset (preset) then fail ("can't load the preset " .. preset_label) end
	end
	instruments[#instruments + 1] = instrument
end

-- Let every instance finish loading before the clock starts.
ARDOUR.LuaAPI.usleep (3000000)

local function stretch (name)
	for _, instrument in ipairs (instruments) do instrument:clear_stats () end
	local cpu0, wall0 = cpu_ticks (), uptime_ticks ()
	ARDOUR.LuaAPI.usleep (seconds * 1000000)
	local cpu1, wall1 = cpu_ticks (), uptime_ticks ()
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
	print (string.format ("instances_session: %s cpu %.1f wall %.2f cycle %.2f %.2f %.2f %.2f",
		name, 100 * (cpu1 - cpu0) / (wall1 - wall0), (wall1 - wall0) / 100,
		sum / counted, lowest, highest, worst))
	io.stdout:flush ()
end

stretch ("stopped")
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (1000000)
if not Session:transport_rolling () then fail ("the transport does not roll") end
stretch ("rolling")
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
print (string.format ("instances_session: xruns %d", Session:get_xrun_count ()))
close_session ()
