-- IXO-TCP dissector for Wireshark and tshark.
--
--   wireshark -X lua_script:contrib/wireshark/ixotcp.lua
--   or copy this file to ~/.local/lib/wireshark/plugins/
--
-- One PDU per UDP datagram, on UDP ports 13487 (server) and 13488 (client):
-- a 15-byte header, then the payload. Numbers are little-endian (both ends run
-- on one host and write their own order).
--   0 source port (2)  2 destination port (2)  4 seq (4)  8 ack (4)
--   12 syn (1)  13 ack (1)  14 fin (1)  15 payload
-- A number that a PDU does not carry is all ones.
--
-- Analysis, per conversation (the two UDP endpoints) and in capture order:
--   retransmission  a data PDU, SYN or FIN equal, byte for byte, to the last data
--                   PDU, SYN or FIN sent in its direction (what an active side holds
--                   and sends again after an empty wait);
--   duplicate_ack   an ACK equal to the PDU its direction sent just before (an ACK
--                   with other PDUs in between, such as the one closing a
--                   connection, is a new ACK even with the same number);
--   resender_copy   a SYN-ACK or FIN-ACK equal to the last SYN-ACK or FIN-ACK of its
--                   direction (the passive side's resender);
--   silent_loss     a data PDU with the sequence number of the previous data PDU of
--                   its direction but another payload. With one-bit numbers the
--                   receiver took the previous one (everything captured on loopback
--                   arrives), so it takes this new message for a duplicate and drops
--                   it. Counted numbers (0, 1, 2, ...: a conversation whose data
--                   number ever went above 1) give every new message a new number,
--                   and a changed payload under an old one cannot come from that
--                   sender: there, and for any number above 1, nothing is marked.
-- Timing, for the round trip that level 6's timer measures (any level shows it):
--   ack_rtt         on the first reply to a data PDU, SYN or FIN (and on the ACK
--                   that answers a SYN-ACK or FIN-ACK): the time since that PDU's
--                   first send, when it was sent once;
--   rtt_ambiguous   the same reply when the PDU was sent more than once: the number
--                   of its copies. Which copy it answers cannot be told, so a
--                   level-6 sender takes no sample from it (Karn's rule);
--   resend_after    on a re-send: the time since the copy before it, the timeout
--                   that ran out (at level 6 it doubles with each re-send).
-- Level 7 (a window of messages in flight), told by a SYN whose ack number is
-- used: it carries the window, W in bits 0-15, k in 16-23, bit 24 selective
-- repeat, bit 25 an unsafe window. In such a conversation the data and FIN
-- carry the forward point in their ack number (shown as ixotcp.forward, never
-- wrapped at k bits), a data PDU without payload is the forward PDU
-- (ixotcp.forward_pdu, "FORWARD" in the info; its ACK echoes the point in seq), and the byte-for-byte marks above
-- give way to these, judged against a receiver replayed from the capture:
--   go_back         go-back-N: a data PDU sent again (same number and payload),
--                   part of a window sent again; its value, the frame of the first copy;
--   sr_resend       selective repeat: the same, one message sent again alone;
--   cumulative      an ACK that acknowledges this many messages at once;
--   beyond_window   a data PDU beyond the receiver's window: dropped;
--   forward_skip    a forward point that moved the receiver past this many
--                   numbers it never had.
-- Each frame is judged once, on the first pass, and the result kept by frame
-- number, so that a second pass or a redraw shows the same marks.
-- A datagram quoted inside an ICMP error (the "port unreachable" of a SYN sent
-- before the server was up) is decoded and marked ixotcp.quoted, but it is no
-- datagram of the conversation: it takes no part in the analysis.

local HEADER = 15
local UNUSED = 4294967295

local p = Proto("ixotcp", "IXO-TCP")

local f = {
    srcport = ProtoField.uint16("ixotcp.srcport", "Source port", base.DEC),
    dstport = ProtoField.uint16("ixotcp.dstport", "Destination port", base.DEC),
    seq = ProtoField.uint32("ixotcp.seq", "Sequence number", base.DEC),
    ack = ProtoField.uint32("ixotcp.ack", "Acknowledgement number", base.DEC),
    flags = ProtoField.none("ixotcp.flags", "Flags"),
    syn = ProtoField.uint8("ixotcp.flags.syn", "SYN", base.DEC),
    ackf = ProtoField.uint8("ixotcp.flags.ack", "ACK", base.DEC),
    fin = ProtoField.uint8("ixotcp.flags.fin", "FIN", base.DEC),
    kind = ProtoField.string("ixotcp.kind", "Kind"),
    len = ProtoField.uint32("ixotcp.len", "Payload length", base.DEC),
    payload = ProtoField.string("ixotcp.payload", "Payload"),
    analysis = ProtoField.none("ixotcp.analysis", "Analysis"),
    retransmission = ProtoField.framenum("ixotcp.analysis.retransmission", "Re-send of frame"),
    duplicate_ack = ProtoField.framenum("ixotcp.analysis.duplicate_ack", "Duplicate of the ACK in frame"),
    resender_copy = ProtoField.framenum("ixotcp.analysis.resender_copy", "Resender's copy of frame"),
    silent_loss = ProtoField.framenum("ixotcp.analysis.silent_loss", "Silent loss: same number as frame"),
    quoted = ProtoField.bool("ixotcp.quoted", "Quoted in an ICMP error"),
    ack_rtt = ProtoField.relative_time("ixotcp.analysis.ack_rtt", "Round trip to the PDU this answers"),
    rtt_ambiguous = ProtoField.uint32("ixotcp.analysis.rtt_ambiguous",
                                      "Answers a PDU sent this many times: no round trip (Karn)", base.DEC),
    resend_after = ProtoField.relative_time("ixotcp.analysis.resend_after", "Re-sent after"),
    window = ProtoField.uint32("ixotcp.window", "Window size (W)", base.DEC),
    window_bits = ProtoField.uint32("ixotcp.window.bits", "Sequence bits (k)", base.DEC),
    window_mode = ProtoField.string("ixotcp.window.mode", "Window mode"),
    window_unsafe = ProtoField.bool("ixotcp.window.unsafe", "Unsafe window allowed"),
    forward = ProtoField.uint32("ixotcp.forward", "Forward point", base.DEC),
    forward_pdu = ProtoField.bool("ixotcp.forward_pdu", "Forward PDU: the point alone, no message"),
    go_back = ProtoField.framenum("ixotcp.analysis.go_back", "Go-back-N re-send of frame"),
    sr_resend = ProtoField.framenum("ixotcp.analysis.sr_resend", "Selective re-send of frame"),
    cumulative = ProtoField.uint32("ixotcp.analysis.cumulative", "Cumulative ACK of this many messages", base.DEC),
    beyond_window = ProtoField.uint32("ixotcp.analysis.beyond_window", "Beyond the receiver's window, expected", base.DEC),
    forward_skip = ProtoField.uint32("ixotcp.analysis.forward_skip", "Forward point skipped this many numbers", base.DEC),
}
p.fields = { f.srcport, f.dstport, f.seq, f.ack, f.flags, f.syn, f.ackf, f.fin, f.kind, f.len, f.payload,
             f.analysis, f.retransmission, f.duplicate_ack, f.resender_copy, f.silent_loss, f.quoted,
             f.ack_rtt, f.rtt_ambiguous, f.resend_after, f.window, f.window_bits, f.window_mode, f.window_unsafe,
             f.forward, f.forward_pdu, f.go_back, f.sr_resend, f.cumulative, f.beyond_window, f.forward_skip }

local e = {
    short = ProtoExpert.new("ixotcp.short", "Datagram shorter than the 15-byte header",
                            expert.group.MALFORMED, expert.severity.ERROR),
    flags = ProtoExpert.new("ixotcp.flags.unknown", "Flag mix that the protocol never sends",
                            expert.group.PROTOCOL, expert.severity.WARN),
    retransmission = ProtoExpert.new("ixotcp.analysis.retransmission.expert", "Re-send",
                                     expert.group.SEQUENCE, expert.severity.NOTE),
    duplicate_ack = ProtoExpert.new("ixotcp.analysis.duplicate_ack.expert", "Duplicate ACK",
                                    expert.group.SEQUENCE, expert.severity.NOTE),
    resender_copy = ProtoExpert.new("ixotcp.analysis.resender_copy.expert", "Resender's copy",
                                    expert.group.SEQUENCE, expert.severity.NOTE),
    silent_loss = ProtoExpert.new("ixotcp.analysis.silent_loss.expert",
                                  "Silent loss: the receiver will drop this new message as a duplicate",
                                  expert.group.SEQUENCE, expert.severity.WARN),
}
e.go_back = ProtoExpert.new("ixotcp.analysis.go_back.expert", "Go-back-N re-send", expert.group.SEQUENCE,
                            expert.severity.NOTE)
e.sr_resend = ProtoExpert.new("ixotcp.analysis.sr_resend.expert", "Selective re-send", expert.group.SEQUENCE,
                              expert.severity.NOTE)
e.cumulative = ProtoExpert.new("ixotcp.analysis.cumulative.expert", "Cumulative ACK", expert.group.SEQUENCE,
                               expert.severity.NOTE)
e.beyond_window = ProtoExpert.new("ixotcp.analysis.beyond_window.expert", "Beyond the receiver's window",
                                  expert.group.SEQUENCE, expert.severity.WARN)
e.forward_skip = ProtoExpert.new("ixotcp.analysis.forward_skip.expert", "Forward point skipped numbers",
                                 expert.group.SEQUENCE, expert.severity.NOTE)
p.experts = { e.short, e.flags, e.retransmission, e.duplicate_ack, e.resender_copy, e.silent_loss, e.go_back,
              e.sr_resend, e.cumulative, e.beyond_window, e.forward_skip }

-- Flag bytes (syn, ack, fin) -> kind, and the numbers that matter for it.
local kinds = {
    ["100"] = { name = "SYN", seq = true },
    ["110"] = { name = "SYN-ACK", seq = true, ack = true, reply = true },
    ["010"] = { name = "ACK", ack = true },
    ["000"] = { name = "DATA", seq = true, data = true },
    ["001"] = { name = "FIN", seq = true },
    ["011"] = { name = "FIN-ACK", seq = true, ack = true, reply = true },
}

local function number_text(n)
    if n == UNUSED then return "unused" end
    return tostring(n)
end

-- Payload as text: up to its first NUL, control bytes escaped.
local function payload_text(bytes)
    local nul = bytes:find("\0", 1, true)
    if nul then bytes = bytes:sub(1, nul - 1) end
    return (bytes:gsub("[%c\127]", function(c)
        if c == "\n" then return "\\n" end
        return string.format("\\x%02x", c:byte())
    end))
end

-- Analysis state, rebuilt for every capture file; windowed: the frames of level-7 conversations.
local conversations, results, windowed

function p.init()
    conversations = {}
    results = {}
    windowed = {}
end

local function direction_state(pinfo)
    local a = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local b = tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
    local key = a < b and (a .. "|" .. b) or (b .. "|" .. a)
    local conv = conversations[key]
    if conv == nil then
        conv = { counted = false, dirs = {} }
        conversations[key] = conv
    end
    for _, end_point in ipairs({ a, b }) do
        if conv.dirs[end_point] == nil then conv.dirs[end_point] = {} end
    end
    return conv, conv.dirs[a], conv.dirs[b]
end

-- Microseconds between two capture times (seconds), rounded.
local function us_between(t0, t1)
    return math.floor((t1 - t0) * 1e6 + 0.5)
end

-- Keeps the first send of a PDU that a reply may answer, and counts its copies.
local function sent(earlier, copy, same)
    if same and earlier then
        copy.first, copy.copies, copy.answered = earlier.first, earlier.copies + 1, earlier.answered
    else
        copy.first, copy.copies, copy.answered = copy.time, 1, false
    end
    return copy
end

-- The PDU of the other direction that this reply answers, if any.
local function answered(kind, pdu, other)
    if kind.name == "ACK" then
        if other.held and other.held.data and other.held.seq == pdu.ack then return other.held end
        if other.reply and other.reply.seq == pdu.ack then return other.reply end
    elseif kind.name == "SYN-ACK" then
        if other.held and other.held.kind == "SYN" then return other.held end
    elseif kind.name == "FIN-ACK" then
        if other.held and other.held.kind == "FIN" then return other.held end
    end
    return nil
end

-- Level 7: the receiver of the conversation, replayed. Counts are unwrapped;
-- a wire number is placed against the receiver's next expected one.
local TWO32 = 4294967296

local function place(w, wire)
    local space = 2 ^ w.bits
    return w.expected + ((wire - w.expected) % space)
end

local function apply_forward(w, point, r)
    local d = (point - (w.expected % TWO32)) % TWO32
    if d == 0 or d >= 2147483648 then return end
    local skipped = 0
    for n = w.expected, w.expected + d - 1 do
        if w.held[n] then w.held[n] = nil else skipped = skipped + 1 end
    end
    w.expected = w.expected + d
    if skipped > 0 then r.forward_skip = skipped end
end

local function deliver_held(w)
    while w.held[w.expected] do
        w.held[w.expected] = nil
        w.expected = w.expected + 1
    end
end

local function analyse_window(conv, dir, frame, kind, pdu, r)
    local w = conv.window
    if kind.name == "ACK" then
        if w.mode == "go-back-N" and w.acked ~= nil then
            local space = 2 ^ w.bits
            local n = (pdu.ack - w.acked) % space
            if n > 1 and n <= w.size then r.cumulative = n end
        end
        if w.mode == "go-back-N" and pdu.seq == UNUSED then w.acked = pdu.ack end
        return
    end
    if kind.name == "FIN" then apply_forward(w, pdu.ack, r) return end
    if not kind.data then return end
    apply_forward(w, pdu.ack, r)
    if #pdu.payload == 0 then return end  -- the forward PDU
    local key = pdu.seq .. "|" .. pdu.payload
    local first = dir.sent and dir.sent[key]
    if dir.sent == nil then dir.sent = {} end
    if first then
        if w.mode == "go-back-N" then r.go_back = first else r.sr_resend = first end
    else
        dir.sent[key] = frame
    end
    local n = place(w, pdu.seq)
    local off = n - w.expected
    local space = 2 ^ w.bits
    if w.mode == "go-back-N" then
        if off == 0 then w.expected = w.expected + 1
        elseif off < w.size then r.beyond_window = w.expected % space end
    elseif off < w.size then
        w.held[n] = true
        deliver_held(w)
    elseif off < space - w.size then
        r.beyond_window = w.expected % space
    end
end

-- The marks of this frame: { retransmission = n, ... } with n the earlier frame.
local function analyse(pinfo, kind, pdu)
    local conv, dir, other = direction_state(pinfo)
    local frame = pinfo.number
    local r = {}
    if kind and kind.name == "SYN" and pdu.ack ~= UNUSED then
        conv.window = { size = pdu.ack % 65536, bits = math.floor(pdu.ack / 65536) % 256,
                        mode = (math.floor(pdu.ack / 16777216) % 2 == 1) and "selective repeat" or "go-back-N",
                        expected = 0, held = {} }
    end
    if conv.window then windowed[frame] = true end
    if conv.window and kind and kind.name ~= "SYN" and kind.name ~= "SYN-ACK" and not kind.reply then
        analyse_window(conv, dir, frame, kind, pdu, r)
        local copy = { frame = frame, bytes = pdu.bytes, seq = pdu.seq, payload = pdu.payload, time = pdu.time }
        copy.kind, copy.data = kind.name, kind.data
        dir.last = copy
        return r
    end
    local copy = { frame = frame, bytes = pdu.bytes, seq = pdu.seq, payload = pdu.payload, time = pdu.time }
    if kind == nil then
        dir.last = copy
        return r
    end
    copy.kind, copy.data = kind.name, kind.data
    if kind.ack then
        local to = answered(kind, pdu, other)
        if to and not to.answered then
            to.answered = true
            if to.copies == 1 then r.ack_rtt = us_between(to.first, pdu.time) else r.rtt_ambiguous = to.copies end
        end
    end
    if kind.name == "ACK" then
        if dir.last and dir.last.bytes == pdu.bytes then r.duplicate_ack = dir.last.frame end
    else
        -- A reply is held by the passive side's resender, anything else by the sender.
        local slot, mark = "held", "retransmission"
        if kind.reply then slot, mark = "reply", "resender_copy" end
        local earlier = dir[slot]
        local same = earlier ~= nil and earlier.bytes == pdu.bytes
        if same then
            r[mark] = earlier.frame
            r.resend_after = us_between(earlier.time, pdu.time)
        end
        dir[slot] = sent(earlier, copy, same)
    end
    if kind.data then
        if pdu.seq > 1 then conv.counted = true end
        local prev = dir.data
        if not conv.counted and prev and prev.seq == pdu.seq and prev.payload ~= pdu.payload then
            r.silent_loss = prev.frame
        end
        dir.data = copy
    end
    dir.last = copy
    return r
end

local marks = {
    { "retransmission", "Re-send of frame %d" },
    { "duplicate_ack", "Duplicate ACK of frame %d" },
    { "resender_copy", "Resender's copy of frame %d" },
    { "silent_loss", "Silent loss: number of frame %d, another payload" },
    { "go_back", "Go-back-N re-send of frame %d" },
    { "sr_resend", "Selective re-send of frame %d" },
    { "cumulative", "Cumulative ACK of %d messages" },
    { "beyond_window", "Beyond the receiver's window (expected %d): dropped" },
    { "forward_skip", "Forward point skipped %d numbers" },
}

function p.dissector(tvb, pinfo, tree)
    local size = tvb:len()
    local quoted = pinfo.in_error_pkt
    local root = tree:add(p, tvb(), "IXO-TCP")
    if quoted then
        root:append_text(" (quoted in an ICMP error, not part of the conversation)")
        root:add(f.quoted, true):set_generated()
    else
        pinfo.cols.protocol = "IXO-TCP"
    end
    if size < HEADER then
        pinfo.cols.info = string.format("Short datagram (%d bytes)", size)
        root:add_proto_expert_info(e.short, string.format("Datagram of %d bytes, shorter than the 15-byte header", size))
        return size
    end

    local seq = tvb(4, 4):le_uint()
    local ack = tvb(8, 4):le_uint()
    local syn, ackf, fin = tvb(12, 1):uint(), tvb(13, 1):uint(), tvb(14, 1):uint()
    local len = size - HEADER

    root:add_le(f.srcport, tvb(0, 2))
    root:add_le(f.dstport, tvb(2, 2))
    local seq_item = root:add_le(f.seq, tvb(4, 4))
    if seq == UNUSED then seq_item:append_text(" (unused)") end
    local ack_item = root:add_le(f.ack, tvb(8, 4))
    if ack == UNUSED then ack_item:append_text(" (unused)") end
    local flags = root:add(f.flags, tvb(12, 3))
    flags:add(f.syn, tvb(12, 1))
    flags:add(f.ackf, tvb(13, 1))
    flags:add(f.fin, tvb(14, 1))
    flags:append_text(string.format(": syn=%d ack=%d fin=%d", syn, ackf, fin))

    local kind = kinds[string.format("%d%d%d", syn, ackf, fin)]
    local info
    if kind == nil then
        root:add(f.kind, tvb(12, 3), "?")
        flags:add_proto_expert_info(e.flags)
        info = string.format("syn=%d ack=%d fin=%d seq=%s ack=%s", syn, ackf, fin, number_text(seq), number_text(ack))
    else
        root:add(f.kind, tvb(12, 3), kind.name)
        info = kind.name
        if kind.seq then info = info .. " seq=" .. number_text(seq) end
        if kind.ack then info = info .. " ack=" .. number_text(ack) end
    end

    root:add(f.len, tvb(12, 3), len):set_generated()
    local raw = ""
    if len > 0 then
        raw = tvb(HEADER, len):raw()
        local text = payload_text(raw)
        root:add(f.payload, tvb(HEADER, len), text)
    end
    if kind == nil or kind.data or len > 0 then
        info = info .. " len=" .. len
        if len > 0 then
            local text = payload_text(raw):gsub("\\n$", "")  -- a line's own newline, left out
            if #text > 40 then text = text:sub(1, 37) .. "..." end
            info = info .. ' "' .. text .. '"'
        end
    end

    if quoted then return size end  -- the ICMP error's own columns stay

    local r = results[pinfo.number]
    if r == nil and not pinfo.visited then
        r = analyse(pinfo, kind, { bytes = tvb:raw(), seq = seq, ack = ack, payload = raw, time = pinfo.abs_ts })
        results[pinfo.number] = r
    end
    if windowed[pinfo.number] and kind ~= nil then
        if kind.name == "SYN" then
            root:add(f.window, tvb(8, 2), ack % 65536)
            root:add(f.window_bits, tvb(10, 1), math.floor(ack / 65536) % 256)
            root:add(f.window_mode, tvb(11, 1), math.floor(ack / 16777216) % 2 == 1 and "selective repeat" or "go-back-N")
            root:add(f.window_unsafe, tvb(11, 1), math.floor(ack / 33554432) % 2 == 1)
            info = info .. string.format(" W=%d k=%d %s", ack % 65536, math.floor(ack / 65536) % 256,
                                         math.floor(ack / 16777216) % 2 == 1 and "SR" or "GBN")
        elseif kind.data or kind.name == "FIN" then
            root:add_le(f.forward, tvb(8, 4))
            if kind.data and len == 0 then
                root:add(f.forward_pdu, tvb(12, 3), true):set_generated()
                info = "FORWARD point=" .. ack
            else
                info = info .. " fwd=" .. ack
            end
        end
    end
    if r ~= nil and next(r) ~= nil then
        local a = root:add(f.analysis, tvb(0, HEADER))
        a:set_generated()
        for _, m in ipairs(marks) do
            local name, text = m[1], m[2]
            if r[name] then
                local item = a:add(f[name], r[name])
                item:set_generated()
                item:add_proto_expert_info(e[name], string.format(text, r[name]))
                info = info .. " [" .. name:gsub("_", " ") .. "]"
            end
        end
        for _, name in ipairs({ "ack_rtt", "resend_after" }) do
            if r[name] then
                a:add(f[name], NSTime.new(math.floor(r[name] / 1000000), (r[name] % 1000000) * 1000)):set_generated()
            end
        end
        if r.rtt_ambiguous then a:add(f.rtt_ambiguous, r.rtt_ambiguous):set_generated() end
    end
    pinfo.cols.info = info
    return size
end

local udp = DissectorTable.get("udp.port")
udp:add(13487, p)
udp:add(13488, p)
