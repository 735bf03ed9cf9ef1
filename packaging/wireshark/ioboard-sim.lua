-- Wireshark dissectors for the serial devices of the ioboard board, as ioboard-sim's capture names
-- them in its exported PDUs: "xbee_api", the Zigbee radio module's API frames on the zigbee
-- interface, and "voice_module", the voice module's frames on rs485-4.
--
-- xbee_api: API mode 1 frames (0x7E, a 16-bit length, the frame data, a checksum that makes the
-- data's byte sum 0xFF), several in one packet when the module wrote them at once; bytes outside
-- frames (the "+++" and AT lines of command mode) as text. The preference xbee_api.escaped reads
-- the frames of API mode 2 (0x7D escapes).
-- voice_module: 0xFD, a 16-bit length of what follows, command, parameter, the text, and a check
-- byte that is the XOR of every byte before it.

-- Loaded once, whether from the personal or the global plugin folder.
if ioboard_sim_dissectors_loaded then return end
ioboard_sim_dissectors_loaded = true

local CHECK_STATUS = { [0] = "Bad", [1] = "Good" }

------------------------------------------------------------------------------------------------
-- XBee API frames

local xbee = Proto("xbee_api", "XBee API frames")

local FRAME_TYPES = {
    [0x08] = "AT Command",
    [0x09] = "AT Command Queue",
    [0x10] = "Transmit Request",
    [0x11] = "Explicit Addressing Command",
    [0x17] = "Remote AT Command",
    [0x88] = "AT Command Response",
    [0x8A] = "Modem Status",
    [0x8B] = "Transmit Status",
    [0x90] = "Receive Packet",
    [0x91] = "Explicit Receive Indicator",
    [0x97] = "Remote AT Command Response",
}
local AT_STATUS = {
    [0] = "OK",
    [1] = "ERROR",
    [2] = "Invalid command",
    [3] = "Invalid parameter",
    [4] = "Transmission failure",
}
local MODEM_STATUS = {
    [0x00] = "Hardware reset",
    [0x01] = "Watchdog timer reset",
    [0x02] = "Joined network",
    [0x03] = "Disassociated",
    [0x06] = "Coordinator started",
    [0x07] = "Network security key updated",
    [0x0D] = "Voltage supply limit exceeded",
    [0x11] = "Modem configuration changed while join in progress",
}

local xf = {
    delimiter = ProtoField.uint8("xbee_api.delimiter", "Start delimiter", base.HEX),
    length = ProtoField.uint16("xbee_api.length", "Length", base.DEC),
    frame_type = ProtoField.uint8("xbee_api.frame_type", "Frame type", base.HEX, FRAME_TYPES),
    frame_id = ProtoField.uint8("xbee_api.frame_id", "Frame ID", base.DEC),
    at_command = ProtoField.string("xbee_api.at_command", "AT command"),
    parameter = ProtoField.bytes("xbee_api.parameter", "Parameter value"),
    at_status = ProtoField.uint8("xbee_api.at_status", "Command status", base.DEC, AT_STATUS),
    modem_status = ProtoField.uint8("xbee_api.modem_status", "Modem status", base.HEX, MODEM_STATUS),
    data = ProtoField.bytes("xbee_api.data", "Frame data"),
    checksum = ProtoField.uint8("xbee_api.checksum", "Checksum", base.HEX),
    checksum_status = ProtoField.uint8("xbee_api.checksum.status", "Checksum status", base.DEC, CHECK_STATUS),
    text = ProtoField.string("xbee_api.text", "Command mode text"),
    stray = ProtoField.bytes("xbee_api.stray", "Bytes outside a frame"),
}
xbee.fields = xf

local xe = {
    bad_checksum = ProtoExpert.new("xbee_api.checksum.bad", "Bad checksum", expert.group.CHECKSUM,
                                   expert.severity.ERROR),
    truncated = ProtoExpert.new("xbee_api.truncated", "Frame cut short: fewer bytes than its length says",
                                expert.group.MALFORMED, expert.severity.ERROR),
    zero_length = ProtoExpert.new("xbee_api.length.zero", "Frame of length 0", expert.group.MALFORMED,
                                  expert.severity.ERROR),
    refused = ProtoExpert.new("xbee_api.at_status.refused", "AT command not carried out",
                              expert.group.RESPONSE_CODE, expert.severity.WARN),
    stray = ProtoExpert.new("xbee_api.stray.expert", "Bytes outside an API frame", expert.group.PROTOCOL,
                            expert.severity.NOTE),
}
xbee.experts = { xe.bad_checksum, xe.truncated, xe.zero_length, xe.refused, xe.stray }

xbee.prefs.escaped = Pref.bool("API mode 2 (escaped)", false,
                               "The module runs in API mode 2: 0x7D escapes the byte after it (XOR 0x20)")

local function printable(tvb_range)
    local s = tvb_range:string()
    return (s:gsub("\r", "\\r"):gsub("\n", "\\n"))
end

-- The bytes of an API mode 2 packet with its escapes undone, as a new tvb, or the tvb itself.
local function unescaped(tvb)
    if not xbee.prefs.escaped then return tvb end
    local raw = tvb:bytes()
    local out = ByteArray.new()
    local i = 0
    local n = raw:len()
    while i < n do
        local b = raw:get_index(i)
        if b == 0x7D and i + 1 < n then
            i = i + 1
            b = bit.bxor(raw:get_index(i), 0x20)
        end
        out:append(ByteArray.new(string.format("%02x", b)))
        i = i + 1
    end
    if out:len() == n then return tvb end
    return out:tvb("Unescaped")
end

-- One API frame at `at`; returns where the next thing starts and a summary for the Info column.
local function dissect_frame(tvb, tree, at)
    local available = tvb:len() - at
    local frame_tree = tree:add(xbee, tvb(at, math.min(available, 3)), "API frame")
    frame_tree:add(xf.delimiter, tvb(at, 1))
    if available < 3 then
        frame_tree:add_proto_expert_info(xe.truncated)
        return tvb:len(), "cut short"
    end
    local length = tvb(at + 1, 2):uint()
    frame_tree:add(xf.length, tvb(at + 1, 2))
    if length == 0 then
        frame_tree:add_proto_expert_info(xe.zero_length)
        return at + 3, "length 0"
    end
    local whole = 3 + length + 1
    if available < whole then
        frame_tree:set_len(available)
        if available > 3 then frame_tree:add(xf.data, tvb(at + 3, available - 3)) end
        frame_tree:add_proto_expert_info(xe.truncated)
        return tvb:len(), "cut short"
    end
    frame_tree:set_len(whole)
    local data = tvb(at + 3, length)
    local frame_type = data(0, 1):uint()
    local type_name = FRAME_TYPES[frame_type] or string.format("Frame type 0x%02X", frame_type)
    frame_tree:set_text(type_name)
    frame_tree:add(xf.frame_type, data(0, 1))
    local summary = type_name
    if (frame_type == 0x08 or frame_type == 0x09) and length >= 4 then
        frame_tree:add(xf.frame_id, data(1, 1))
        frame_tree:add(xf.at_command, data(2, 2))
        summary = string.format("%s AT%s id %d", type_name, data(2, 2):string(), data(1, 1):uint())
        if length > 4 then
            frame_tree:add(xf.parameter, data(4, length - 4))
            summary = summary .. " value " .. tostring(data(4, length - 4):bytes())
        end
    elseif frame_type == 0x88 and length >= 5 then
        frame_tree:add(xf.frame_id, data(1, 1))
        frame_tree:add(xf.at_command, data(2, 2))
        local status = data(4, 1):uint()
        local status_item = frame_tree:add(xf.at_status, data(4, 1))
        if status ~= 0 then status_item:add_proto_expert_info(xe.refused) end
        summary = string.format("%s AT%s id %d %s", type_name, data(2, 2):string(), data(1, 1):uint(),
                                AT_STATUS[status] or string.format("status %d", status))
        if length > 5 then
            frame_tree:add(xf.parameter, data(5, length - 5))
            summary = summary .. " value " .. tostring(data(5, length - 5):bytes())
        end
    elseif frame_type == 0x8A and length >= 2 then
        local status = data(1, 1):uint()
        frame_tree:add(xf.modem_status, data(1, 1))
        summary = type_name .. ": " .. (MODEM_STATUS[status] or string.format("0x%02X", status))
    elseif length > 1 then
        frame_tree:add(xf.data, data(1, length - 1))
    end
    local checksum_range = tvb(at + 3 + length, 1)
    local checksum = checksum_range:uint()
    frame_tree:add(xf.checksum, checksum_range)
    local sum = checksum
    for i = 0, length - 1 do sum = sum + data(i, 1):uint() end
    local good = sum % 256 == 0xFF
    local status_item = frame_tree:add(xf.checksum_status, checksum_range, good and 1 or 0)
    status_item:set_generated()
    if not good then
        status_item:add_proto_expert_info(xe.bad_checksum)
        summary = summary .. " [bad checksum]"
    end
    return at + whole, summary
end

function xbee.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then return 0 end
    pinfo.cols.protocol = "XBee API"
    local bytes = unescaped(tvb)
    local root = tree:add(xbee, bytes(), "XBee API")
    local summaries = {}
    local at = 0
    while at < bytes:len() do
        if bytes(at, 1):uint() == 0x7E then
            local summary
            at, summary = dissect_frame(bytes, root, at)
            summaries[#summaries + 1] = summary
        else
            -- Up to the next delimiter: command mode's text, or stray bytes.
            local stop = at
            while stop < bytes:len() and bytes(stop, 1):uint() ~= 0x7E do stop = stop + 1 end
            local run = bytes(at, stop - at)
            local text = run:string()
            if text:match("^[%g \r\n]+$") then
                root:add(xf.text, run)
                summaries[#summaries + 1] = "Command mode: " .. printable(run)
            else
                root:add(xf.stray, run):add_proto_expert_info(xe.stray)
                summaries[#summaries + 1] = string.format("%d bytes outside a frame", run:len())
            end
            at = stop
        end
    end
    pinfo.cols.info = table.concat(summaries, ", ")
    return tvb:len()
end

------------------------------------------------------------------------------------------------
-- The voice module's frame

local voice = Proto("voice_module", "Voice module frame")

local VOICE_COMMANDS = { [0x01] = "Speak" }
local VOICE_ENCODINGS = { [0x00] = "GB2312", [0x01] = "GBK", [0x02] = "BIG5", [0x03] = "Unicode" }

local vf = {
    header = ProtoField.uint8("voice_module.header", "Header", base.HEX),
    length = ProtoField.uint16("voice_module.length", "Length", base.DEC),
    command = ProtoField.uint8("voice_module.command", "Command", base.HEX, VOICE_COMMANDS),
    parameter = ProtoField.uint8("voice_module.parameter", "Text encoding", base.HEX, VOICE_ENCODINGS),
    text = ProtoField.string("voice_module.text", "Text"),
    text_bytes = ProtoField.bytes("voice_module.text_bytes", "Text bytes"),
    check = ProtoField.uint8("voice_module.check", "Check byte", base.HEX),
    check_status = ProtoField.uint8("voice_module.check.status", "Check status", base.DEC, CHECK_STATUS),
}
voice.fields = vf

local ve = {
    bad_check = ProtoExpert.new("voice_module.check.bad", "Bad check byte", expert.group.CHECKSUM,
                                expert.severity.ERROR),
    bad_length = ProtoExpert.new("voice_module.length.bad", "Length does not match the frame",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    bad_header = ProtoExpert.new("voice_module.header.bad", "Not a voice module frame (header 0xFD)",
                                 expert.group.MALFORMED, expert.severity.ERROR),
}
voice.experts = { ve.bad_check, ve.bad_length, ve.bad_header }
-- The text as the tree decoded it, for the Info column (a range's own string() keeps its length in
-- bytes, which cuts a decoded text short).
local voice_text = Field.new("voice_module.text")

function voice.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    pinfo.cols.protocol = "Voice"
    local root = tree:add(voice, tvb(), "Voice module frame")
    root:add(vf.header, tvb(0, 1))
    if tvb(0, 1):uint() ~= 0xFD or n < 6 then
        root:add_proto_expert_info(ve.bad_header)
        pinfo.cols.info = "Not a voice module frame"
        return n
    end
    local length_item = root:add(vf.length, tvb(1, 2))
    if tvb(1, 2):uint() ~= n - 3 then length_item:add_proto_expert_info(ve.bad_length) end
    root:add(vf.command, tvb(3, 1))
    local encoding = tvb(4, 1):uint()
    root:add(vf.parameter, tvb(4, 1))
    local text_length = n - 6
    local summary = (VOICE_COMMANDS[tvb(3, 1):uint()] or string.format("Command 0x%02X", tvb(3, 1):uint()))
    if text_length > 0 then
        local range = tvb(5, text_length)
        if encoding == 0x00 or encoding == 0x01 then
            root:add_packet_field(vf.text, range, ENC_GB18030)
            local decoded = voice_text()
            if decoded then summary = summary .. " \"" .. decoded.value .. "\"" end
        else
            root:add(vf.text_bytes, range)
            summary = summary .. string.format(" %d bytes", text_length)
        end
    end
    local check_range = tvb(n - 1, 1)
    root:add(vf.check, check_range)
    local check = 0
    for i = 0, n - 2 do check = bit.bxor(check, tvb(i, 1):uint()) end
    local good = check == check_range:uint()
    local status_item = root:add(vf.check_status, check_range, good and 1 or 0)
    status_item:set_generated()
    if not good then
        status_item:add_proto_expert_info(ve.bad_check)
        summary = summary .. " [bad check byte]"
    end
    pinfo.cols.info = summary
    return n
end
