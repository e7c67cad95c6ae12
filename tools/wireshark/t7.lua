-- t7.lua: Wireshark dissector for the frames of the T7 Protocol link, as t7 captures them
-- (`--capture FILE`): pcapng with link type LINKTYPE_USER7 (154), one record per frame from its
-- start byte to its end byte, modem text and stray bytes as records of their own, the direction
-- in epb_flags. The layout and the names follow docs/protocol.md; `t7 decode` reads the same
-- records the same way.
--
-- Install: copy to ~/.local/lib/wireshark/plugins/ (or run wireshark -X lua_script:t7.lua).

local t7 = Proto("t7", "T7 Protocol link")

-- The frame layout: start, CRC (big-endian), length L (big-endian), seq, ack, type, payload, end.
local FRAME_START = 0x5A
local FRAME_END = 0x0D
local OFFSET_CRC = 1
local OFFSET_LENGTH = 3
local OFFSET_SEQ = 5
local OFFSET_ACK = 6
local OFFSET_TYPE = 7
local OFFSET_PAYLOAD = 8
local HEADER_BYTES = 5        -- start, CRC, length: the bytes before seq
local CRC_EXTRA = 2           -- the CRC covers the length field and L bytes after it
local TYPE_MASK = 0x7F
local MIN_LENGTH_FIELD = 3    -- seq, ack and type
local MAX_LENGTH_FIELD = 1018 -- the longest frame a receiver takes
local DIRECTION_BIT = 0x80    -- set on the module's frames
local TOKEN_BYTES = 2
local INIT_FLAGS_OFFSET = 18
local INIT_SPEED_OFFSET = 48
local SPEED_CODE_TABLE_BASE = 10
local SPEED_TABLE = {
  300, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 16800, 19200, 21600, 24000, 26400, 28800,
  31200, 33600, 32000, 36000, 40000, 44000, 48000, 49333, 50666, 52000, 53333, 54666, 56000,
  57333, 58666, 60000, 61333,
}
-- RETURN_FRAME: ten fixed bytes; its CRC and length fields are constants, not computed.
local RETURN_FRAME = "\x5A\xC1\x4D\xB1\x47\x7F\x7F\x28\x02\x0D"

local FRAME_DATA, FRAME_INIT, FRAME_NAK, FRAME_GAME, FRAME_LINK_CONTROL = 0x20, 0x23, 0x25, 0x28, 0x29

-- The names of the engine's vocabulary (src/link/vocabulary.h), copied: a Lua plugin cannot read
-- them. tests/capture (Dissector.NamesEveryTypeAndReasonAsTheEngineDoes) holds the two alike.
local TYPE_NAMES = {
  [0x20] = "DATA", [0x23] = "INIT", [0x24] = "ACK", [0x25] = "NAK", [0x26] = "HEARTBEAT",
  [0x28] = "GAME", [0x29] = "LINK_CONTROL", [0x2B] = "IGNORED",
}
local NAK_REASONS = {
  [1] = "BAD_CRC", [2] = "OUT_OF_SEQUENCE", [3] = "TOO_LONG", [4] = "FRAME_TIMEOUT",
}
local LINK_CONTROL_SUBCODES = { [1] = "line released", [2] = "link restored" }
local SENDERS = { [0] = "service", [1] = "module" }

local f = {
  kind = ProtoField.string("t7.kind", "Record"),
  direction = ProtoField.string("t7.direction", "Direction"),
  start = ProtoField.uint8("t7.start", "Start byte", base.HEX),
  crc = ProtoField.uint16("t7.crc", "CRC", base.HEX),
  crc_expected = ProtoField.uint16("t7.crc.expected", "Expected CRC", base.HEX),
  crc_status = ProtoField.string("t7.crc.status", "CRC status"),
  length = ProtoField.uint16("t7.length", "Length field", base.DEC),
  seq = ProtoField.uint8("t7.seq", "Sequence number", base.DEC),
  ack = ProtoField.uint8("t7.ack", "Acknowledge number", base.DEC),
  type = ProtoField.uint8("t7.type", "Type", base.HEX, TYPE_NAMES, TYPE_MASK),
  sender = ProtoField.uint8("t7.sender", "Sent by", base.DEC, SENDERS, DIRECTION_BIT),
  payload = ProtoField.bytes("t7.payload", "Payload"),
  token = ProtoField.uint16("t7.token", "Token", base.HEX),
  data = ProtoField.bytes("t7.data", "Data"),
  nak_reason = ProtoField.uint8("t7.nak_reason", "NAK reason", base.DEC, NAK_REASONS),
  subcode = ProtoField.uint8("t7.subcode", "Subcode", base.DEC),
  init_record = ProtoField.bytes("t7.init.record", "INIT record"),
  init_flags = ProtoField.uint16("t7.init.flags", "INIT flags", base.HEX),
  init_speed_code = ProtoField.uint8("t7.init.speed_code", "Speed code", base.DEC),
  init_line_speed = ProtoField.uint32("t7.init.line_speed", "Line speed (bit/s)", base.DEC),
  end_byte = ProtoField.uint8("t7.end", "End byte", base.HEX),
  text = ProtoField.string("t7.text", "Modem text"),
}
t7.fields = {
  f.kind, f.direction, f.start, f.crc, f.crc_expected, f.crc_status, f.length, f.seq, f.ack,
  f.type, f.sender, f.payload, f.token, f.data, f.nak_reason, f.subcode, f.init_record,
  f.init_flags, f.init_speed_code, f.init_line_speed, f.end_byte, f.text,
}

local e = {
  bad_crc = ProtoExpert.new("t7.crc.bad", "Bad CRC", expert.group.CHECKSUM, expert.severity.ERROR),
  too_long = ProtoExpert.new("t7.length.too_long", "Length field above 1018",
                             expert.group.MALFORMED, expert.severity.ERROR),
  too_short = ProtoExpert.new("t7.length.too_short", "Length field below 3: no whole header",
                              expert.group.MALFORMED, expert.severity.ERROR),
  cut_short = ProtoExpert.new("t7.cut_short", "Frame cut short", expert.group.MALFORMED,
                              expert.severity.WARN),
  return_frame = ProtoExpert.new("t7.return_frame", "RETURN_FRAME: fixed bytes, no CRC",
                                 expert.group.SEQUENCE, expert.severity.NOTE),
}
t7.experts = { e.bad_crc, e.too_long, e.too_short, e.cut_short, e.return_frame }

local frame_direction = Field.new("frame.packet_flags_direction")

-- Wireshark's Lua is 5.2: bitwise operations come from bit32.
-- crc16_arc: CRC-16/ARC (polynomial 0x8005 reflected, initial 0, no final XOR) of a byte range.
local function crc16_arc(tvb, offset, count)
  local crc = 0
  for i = offset, offset + count - 1 do
    crc = bit32.bxor(crc, tvb(i, 1):uint())
    for _ = 1, 8 do
      if bit32.band(crc, 1) ~= 0 then
        crc = bit32.bxor(bit32.rshift(crc, 1), 0xA001)
      else
        crc = bit32.rshift(crc, 1)
      end
    end
  end
  return crc
end

local function direction_name()
  local d = frame_direction()
  if d == nil then return "-" end
  if d.value == 1 then return "in" end
  if d.value == 2 then return "out" end
  return "-"
end

local function printable(s)
  return (s:gsub("\r", "\\r"):gsub("\n", "\\n"):gsub("[^\32-\126]", function(c)
    return string.format("\\x%02X", c:byte())
  end))
end

local function dissect_payload(tvb, tree, type, first, count, info)
  if count <= 0 then return info end
  tree:add(f.payload, tvb(first, count))
  if type == FRAME_DATA and count >= TOKEN_BYTES then
    local token = tvb(first, TOKEN_BYTES):le_uint()
    tree:add_le(f.token, tvb(first, TOKEN_BYTES))
    if count > TOKEN_BYTES then tree:add(f.data, tvb(first + TOKEN_BYTES, count - TOKEN_BYTES)) end
    info = info .. string.format(" token=0x%04X (%d bytes)", token, count - TOKEN_BYTES)
  elseif type == FRAME_NAK then
    local reason = tvb(first, 1):uint()
    tree:add(f.nak_reason, tvb(first, 1))
    info = info .. " reason=" .. (NAK_REASONS[reason] or ("REASON_" .. reason))
  elseif type == FRAME_LINK_CONTROL or type == FRAME_GAME then
    local subcode = tvb(first, 1):uint()
    local item = tree:add(f.subcode, tvb(first, 1))
    if type == FRAME_LINK_CONTROL and LINK_CONTROL_SUBCODES[subcode] then
      item:append_text(" (" .. LINK_CONTROL_SUBCODES[subcode] .. ")")
    end
    info = info .. " subcode=" .. subcode
  elseif type == FRAME_INIT then
    local record = tree:add(f.init_record, tvb(first, count))
    if count > INIT_FLAGS_OFFSET + 1 then
      record:add_le(f.init_flags, tvb(first + INIT_FLAGS_OFFSET, 2))
    end
    if count > INIT_SPEED_OFFSET then
      local code = tvb(first + INIT_SPEED_OFFSET, 1):uint()
      record:add(f.init_speed_code, tvb(first + INIT_SPEED_OFFSET, 1))
      local speed = SPEED_TABLE[code - SPEED_CODE_TABLE_BASE + 1]
      if code >= SPEED_CODE_TABLE_BASE and speed then
        record:add(f.init_line_speed, tvb(first + INIT_SPEED_OFFSET, 1), speed)
      end
    end
    info = info .. " record " .. count .. " bytes"
  end
  return info
end

local function dissect_frame(tvb, pinfo, tree, size)
  tree:add(f.start, tvb(0, 1))
  if size < HEADER_BYTES then
    tree:add(f.crc_status, "none")
    tree:add_proto_expert_info(e.cut_short)
    return "FRAME cut short in its header"
  end
  local crc_item = tree:add(f.crc, tvb(OFFSET_CRC, 2))
  local length = tvb(OFFSET_LENGTH, 2):uint()
  tree:add(f.length, tvb(OFFSET_LENGTH, 2))
  local info = "FRAME"
  local type = nil
  if size > OFFSET_TYPE then
    tree:add(f.seq, tvb(OFFSET_SEQ, 1))
    tree:add(f.ack, tvb(OFFSET_ACK, 1))
    tree:add(f.type, tvb(OFFSET_TYPE, 1))
    tree:add(f.sender, tvb(OFFSET_TYPE, 1))
    type = bit32.band(tvb(OFFSET_TYPE, 1):uint(), TYPE_MASK)
    -- Who built the frame, by its direction bit (a damaged frame may lie about it).
    local from_module = bit32.band(tvb(OFFSET_TYPE, 1):uint(), DIRECTION_BIT) ~= 0
    pinfo.cols.src = from_module and "module" or "service"
    pinfo.cols.dst = from_module and "service" or "module"
    info = string.format("%s seq=%d ack=%d", TYPE_NAMES[type] or string.format("TYPE_0x%02X", type),
                         tvb(OFFSET_SEQ, 1):uint(), tvb(OFFSET_ACK, 1):uint())
  end
  if length > MAX_LENGTH_FIELD then
    tree:add(f.crc_status, "bad")
    tree:add_proto_expert_info(e.too_long)
    return info .. " len=" .. length .. " [LENGTH ABOVE 1018]"
  end
  if length < MIN_LENGTH_FIELD then
    -- Both receivers reject it, whatever bytes follow the header.
    if size >= HEADER_BYTES + length then
      tree:add(f.crc_expected, tvb(OFFSET_CRC, 2),
                crc16_arc(tvb, OFFSET_LENGTH, length + CRC_EXTRA)):set_generated()
    end
    tree:add(f.crc_status, "bad")
    tree:add_proto_expert_info(e.too_short)
    return "FRAME len=" .. length .. " [NO WHOLE HEADER]"
  end
  local whole = HEADER_BYTES + length
  if size < whole then
    -- Abandoned at the receiver's frame timeout, or held when the capture ended: the payload
    -- bytes present are shown.
    tree:add(f.crc_status, "none")
    tree:add_proto_expert_info(e.cut_short)
    return dissect_payload(tvb, tree, type, OFFSET_PAYLOAD, size - OFFSET_PAYLOAD,
                           info .. " len=" .. length .. " [CUT SHORT]")
  end
  local expected = crc16_arc(tvb, OFFSET_LENGTH, length + CRC_EXTRA)
  tree:add(f.crc_expected, tvb(OFFSET_CRC, 2), expected):set_generated()
  if size > whole and tvb(whole, 1):uint() == FRAME_END then tree:add(f.end_byte, tvb(whole, 1)) end
  info = info .. " len=" .. length
  if tvb(OFFSET_CRC, 2):uint() == expected then
    tree:add(f.crc_status, "good")
  else
    tree:add(f.crc_status, "bad")
    crc_item:add_proto_expert_info(e.bad_crc, string.format("Bad CRC (expected 0x%04X)", expected))
    info = info .. string.format(" [BAD CRC, expected 0x%04X]", expected)
  end
  return dissect_payload(tvb, tree, type, OFFSET_PAYLOAD, whole - OFFSET_PAYLOAD, info)
end

function t7.dissector(tvb, pinfo, root)
  local size = tvb:len()
  pinfo.cols.protocol = "T7"
  local tree = root:add(t7, tvb())
  local direction = direction_name()
  tree:add(f.direction, direction)
  local info
  if size == #RETURN_FRAME and tvb:raw() == RETURN_FRAME then
    tree:add(f.kind, "return")
    tree:add(f.start, tvb(0, 1))
    tree:add(f.crc, tvb(OFFSET_CRC, 2)):append_text(" (fixed, not a CRC)")
    tree:add(f.length, tvb(OFFSET_LENGTH, 2)):append_text(" (fixed, not a length)")
    tree:add(f.seq, tvb(OFFSET_SEQ, 1))
    tree:add(f.ack, tvb(OFFSET_ACK, 1))
    tree:add(f.type, tvb(OFFSET_TYPE, 1))
    tree:add(f.subcode, tvb(OFFSET_PAYLOAD, 1))
    tree:add(f.end_byte, tvb(#RETURN_FRAME - 1, 1))
    tree:add(f.crc_status, "none")
    tree:add_proto_expert_info(e.return_frame)
    info = "RETURN seq=127 ack=127 (return frame)"
    pinfo.cols.src = "module"
    pinfo.cols.dst = "service"
  elseif size > 0 and tvb(0, 1):uint() == FRAME_START then
    tree:add(f.kind, "frame")
    info = dissect_frame(tvb, pinfo, tree, size)
  else
    tree:add(f.kind, "text")
    local text = printable(tvb:raw())
    tree:add(f.text, tvb(), text)
    info = "TEXT \"" .. text .. "\""
  end
  pinfo.cols.info = direction .. " " .. info
  return size
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER7, t7)
