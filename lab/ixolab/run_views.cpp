#include "run_views.h"

#include <cmath>
#include <cstdio>

#include "cli.h"
#include "lab_model.h"
#include "printable.h"
#include "timing.h"
#include "qlog.h"
#include "view.h"

namespace {

const char* no_value = "\xe2\x80\x94";  // an em dash: the model has no figure here

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// A row comparing a measured value with the model's figure (both in the same unit).
table_row compare_row(const std::string& name, const std::string& measured_text, double measured,
                      const model_figure* m, double scale, const char* format) {
    table_row r{name, measured_text, no_value, no_value};
    if (m == nullptr) return r;
    double mean = m->mean / scale, sd = m->sd / scale;
    r.model = fmt(format, mean) + " (sd " + fmt(format, sd) + ")";
    if (sd > 0) r.z = fmt("%+.2f", (measured - mean) / sd);
    else if (std::fabs(measured - mean) < 1e-9) r.z = "0";
    return r;
}

// Level 6's timer as the run had it: the round trip of its first-try sends, the
// RTO after a clean sample (as the client met it) and the ceiling.
bool level6_timer(const client_report& c, const exchange_setup& s, adaptive_timer* t) {
    if (c.base_rto_us <= 0) return false;
    t->rtt_us = first_try_us(c);
    t->base_rto_us = c.base_rto_us;
    t->ceiling_us = s.rto_ceiling > 0 ? s.rto_ceiling : 1000000;
    return t->ceiling_us >= t->base_rto_us;
}

long long counter_of(const counter_map& c, const char* name) {
    auto it = c.find(name);
    return it != c.end() ? static_cast<long long>(it->second) : -1LL;
}

}  // namespace

void print_table(const std::vector<table_row>& rows) {
    size_t w0 = 0, w1 = 8, w2 = 5;
    auto width = [](const std::string& s) {  // columns: count characters, not bytes
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xc0) != 0x80;
        return n;
    };
    for (const table_row& r : rows) {
        w0 = std::max(w0, width(r.name));
        w1 = std::max(w1, width(r.measured));
        w2 = std::max(w2, width(r.model));
    }
    auto pad = [&width](const std::string& s, size_t w) { return s + std::string(w - width(s), ' '); };
    std::printf("%s  %s  %s  %s\n", pad("", w0).c_str(), pad("measured", w1).c_str(), pad("model", w2).c_str(),
                "z (sd)");
    for (const table_row& r : rows)
        std::printf("%s  %s  %s  %s\n", pad(r.name, w0).c_str(), pad(r.measured, w1).c_str(),
                    pad(r.model, w2).c_str(), r.z.c_str());
}

namespace {

// Late replies break the chain's assumption: said first, before the figures
// they spoil (none against the simulation, which has them too).
std::string late_replies_warning(const exchange_setup& s, const exchange_result& r, bool simulated) {
    if (r.late <= 0 || s.level < 2 || s.level == 7 || simulated) return "";
    const bool lossless = s.loss == 0 && !channel_is_set(s.channel);
    return "warning: " + std::to_string(r.late) + (r.late == 1 ? " late reply, an ACK" : " late replies, ACKs") +
           " the client read only after the " + (s.level == 6 ? "try" : "wait cycle") +
           (r.late == 1 ? " it answers" : " they answer") + " had ended: a busy machine's doing.\n" +
           "The model assumes none, so the figures below need not hold" +
           (lossless && r.stats.given_up > 0 ? " (at 0 % loss every message given up is one of them)" : "") +
           "; a longer " + (s.level == 6 ? "--rto-floor" : "--timeout") + " avoids them.";
}

}  // namespace

namespace {

// What the model predicts for the run's point, or why it has nothing.
struct run_model {
    model_result m;
    bool have = false;
    bool simulated = false;  // by the simulation of the rules (m.runs > 0), not the exact chain
    std::string why_none;
};

run_model predict_run(const exchange_setup& s, int count) {
    // The model follows the channel: the exact chain where it only loses, else
    // the simulation of the rules (m.runs > 0). The simulation numbers its
    // messages as --count does, so under corruption it does not stand for
    // --input's lines.
    run_model p;
    model_channel mc;
    p.why_none = s.level < 2 ? "none at level 1" : "no figures for this point";
    p.have = model_channel_of(s.channel, s.loss, &mc, &p.why_none);
    if (p.have && !s.input.empty() && (mc.data.corrupt > 0 || mc.reply.corrupt > 0)) {
        p.have = false;
        p.why_none = "the simulation sends numbered messages; under corruption it does not stand for --input";
    } else if (p.have && s.level == 6 && !channel_is_exact(mc)) {
        p.have = false;
        p.why_none = "level 6 has no simulation of its timer";
    }
    p.have = p.have && lab_predict(s.level, mc, count, s.timeout, &p.m);
    if (p.have && p.m.runs > 0 && p.m.endless >= 1) {
        p.have = false;
        p.why_none = "no simulated run ended: on this channel a sender waits for ever";
    }
    p.simulated = p.have && p.m.runs > 0;
    return p;
}

// The rows of what became of the messages, beside the model's.
void outcome_rows(const exchange_setup& s, int count, const exchange_result& r, const run_model& p,
                  std::vector<table_row>* rows) {
    const exchange_stats& st = r.stats;
    const model_result& m = p.m;
    const double n = count > 0 ? count : 1;
    const int silent = st.lost_silently + st.lost_at_opening;
    double sends = 0;
    for (const sent_message& msg : r.client.messages) sends += msg.sends;
    auto pick = [&p](const model_figure& fig) { return p.have ? &fig : nullptr; };
    rows->push_back(compare_row("delivered", std::to_string(st.delivered) + fmt(" (%.1f %%)", 100.0 * st.delivered / n),
                                st.delivered, pick(m.delivered), 1, "%.1f"));
    rows->push_back(compare_row("given up", std::to_string(st.given_up), st.given_up, pick(m.given_up), 1, "%.1f"));
    rows->push_back(compare_row("lost silently", std::to_string(silent), silent, pick(m.silent), 1, "%.1f"));
    if (s.level >= 5) rows->push_back(compare_row("gaps", std::to_string(st.gaps), st.gaps, pick(m.gaps), 1, "%.1f"));
    if (channel_is_set(s.channel) || st.delivered_twice + st.out_of_order + st.corrupted > 0) {
        // A channel that only loses (the exact chain's) makes none of these.
        rows->push_back(compare_row("delivered twice", std::to_string(st.delivered_twice), st.delivered_twice,
                                    pick(m.delivered_twice), 1, "%.1f"));
        rows->push_back(compare_row("out of order", std::to_string(st.out_of_order), st.out_of_order,
                                    pick(m.out_of_order), 1, "%.1f"));
        rows->push_back(compare_row("corrupted", std::to_string(st.corrupted), st.corrupted, pick(m.corrupted), 1,
                                    "%.1f"));
    }
    rows->push_back(compare_row("sends per message", fmt("%.3f", sends / n), sends / n, pick(m.sends), n, "%.3f"));
}

// The rows of the time the run took, beside the model's. True when level 6's
// time model gave its figure (from *timer).
bool time_rows(const exchange_setup& s, int count, const exchange_result& r, const run_model& p,
               std::vector<table_row>* rows, adaptive_timer* timer) {
    const exchange_stats& st = r.stats;
    const double n = count > 0 ? count : 1;
    // Level 6 has no wait cycles: a wait ends on the reply, and its time comes
    // from the round trip and the RTO.
    const bool cycled = s.level != 6 && r.send_cycles >= 0;
    const double cycles = static_cast<double>(r.send_cycles) / n;
    if (cycled)
        rows->push_back(compare_row("wait cycles per message", fmt("%.3f", cycles), cycles,
                                    p.have ? &p.m.cycles : nullptr, n, "%.3f"));
    // Every wait cycle lasts the timeout, and more: the start and end of its thread.
    table_row ms{"ms per message", fmt("%.3f", st.us_per_message / 1000.0), no_value, no_value};
    model_figure time{};
    // The time model takes one loss rate both ways.
    const bool timed = s.level == 6 && !channel_is_set(s.channel) && level6_timer(r.client, s, timer) &&
                       model_time_adaptive(s.loss / 100.0, count, *timer, &time);
    if (timed)
        ms = compare_row("ms per message", ms.measured, st.us_per_message / 1000.0, &time, 1000, "%.3f");
    else if (p.have && s.level != 6)
        ms.model = "model: " + fmt("%.3f", p.m.cycles.mean / n * s.timeout / 1000.0) + " (cycles x timeout)";
    rows->push_back(ms);
    // A window sends on while earlier ACKs are out: its cycles bound nothing,
    // and an ACK read after a later cycle is no late reply.
    const bool windowed = s.level == 7;
    if (cycled && !windowed)
        rows->push_back({"floor of this run", fmt("%.3f", cycles * s.timeout / 1000.0) + " (its cycles x timeout)",
                         no_value, no_value});
    // The chain assumes no late reply; the simulation has them, uncounted.
    if (r.late >= 0 && !windowed)
        rows->push_back({"late replies", std::to_string(r.late),
                         s.level >= 2 && !p.simulated ? "0 (assumed)" : no_value, no_value});
    return timed;
}

std::string timer_note(const exchange_result& r, bool timed, const adaptive_timer& timer) {
    const counter_map& c = r.client.counters;
    std::string line = "timer: " + std::to_string(counter_of(c, "rtt_samples")) + " RTT samples; RTO last " +
                       std::to_string(counter_of(c, "rto_last_us")) + ", min " +
                       std::to_string(counter_of(c, "rto_min_us")) + ", max " +
                       std::to_string(counter_of(c, "rto_max_us")) + " us";
    if (timed)
        line += "; the time's model: round trip " + fmt("%.1f", timer.rtt_us) + " us (the first-try sends), RTO " +
                fmt("%.0f", timer.base_rto_us) + " us after a clean sample, ceiling " + fmt("%.0f", timer.ceiling_us) +
                " us";
    return line;
}

std::vector<std::string> run_notes(const exchange_setup& s, const exchange_result& r, const run_model& p, bool timed,
                                   const adaptive_timer& timer) {
    std::vector<std::string> notes;
    if (r.stats.lost_at_opening > 0)
        notes.push_back("(of those lost silently, " + std::to_string(r.stats.lost_at_opening) +
                        " went while the server was still opening)");
    if (!p.have)
        notes.push_back("(model: " + p.why_none + ")");
    else if (p.simulated)
        notes.push_back("(model: " + prediction_kind(p.m) + ", seeds " + std::to_string(lab_simulation_seed) +
                        ".., timeout " + std::to_string(s.timeout) + " us; sd over those runs" +
                        (p.m.endless > 0 ? fmt(", %.1f %% of which never ended and are left out", 100 * p.m.endless)
                                         : "") +
                        ")");
    else if (channel_is_set(s.channel))
        notes.push_back("(model: " + prediction_kind(p.m) + ")");
    const std::string late = late_replies_warning(s, r, p.simulated);
    if (!late.empty()) notes.insert(notes.begin(), late);
    if (s.level == 6) notes.push_back(timer_note(r, timed, timer));
    for (const std::string& v : r.violations) notes.push_back("rule broken: " + v);
    return notes;
}

}  // namespace

std::vector<table_row> run_figures(const exchange_setup& s, int count, const exchange_result& r,
                                   std::vector<std::string>* out_notes) {
    const run_model p = predict_run(s, count);
    std::vector<table_row> rows;
    outcome_rows(s, count, r, p, &rows);
    adaptive_timer timer;
    const bool timed = time_rows(s, count, r, p, &rows, &timer);
    *out_notes = run_notes(s, r, p, timed, timer);
    return rows;
}

bool write_run_views(const exchange_setup& s, int count, const exchange_result& r, const std::vector<table_row>& rows,
                     const std::vector<std::string>& notes, const std::string& qlog_path, const std::string& html_path,
                     std::string* err, const std::string& title) {
    json_value settings = json_object();
    json_set(&settings, "level", json_number(s.level));
    json_set(&settings, "loss", json_number(s.loss));
    json_set(&settings, "timeout_us", json_number(s.timeout));
    json_set(&settings, "count", json_number(count));
    json_set(&settings, "seed", json_number(s.seed));
    json_set(&settings, "debug", json_number(s.trace ? 1 : 0));
    if (channel_is_set(s.channel)) json_set(&settings, "channel", json_string(describe_channel(s.channel)));
    json_value summary = json_object(), table, lines, counters = json_object();
    table.kind = lines.kind = json_value::array_v;
    for (const table_row& row : rows) {
        json_value o = json_object();
        json_set(&o, "name", json_string(row.name));
        json_set(&o, "measured", json_string(row.measured));
        json_set(&o, "model", json_string(row.model));
        json_set(&o, "z", json_string(row.z));
        table.items.push_back(std::move(o));
    }
    for (const std::string& line : notes) lines.items.push_back(json_string(line));
    for (const auto& [side, map] : {std::pair{"client", &r.client.counters}, std::pair{"server", &r.server.counters}}) {
        json_value c = json_object();
        for (const auto& [name, value] : *map) json_set(&c, name, json_number(static_cast<double>(value)));
        json_set(&counters, side, std::move(c));
    }
    json_set(&summary, "rows", std::move(table));
    json_set(&summary, "notes", std::move(lines));
    json_set(&summary, "counters", std::move(counters));
    // What became of each message, as the figures count it: the page marks it.
    if (!r.stats.fates.empty()) {
        json_value fates;
        fates.kind = json_value::array_v;
        for (message_fate m : r.stats.fates) fates.items.push_back(json_string(message_fate_name(m)));
        json_set(&summary, "fates", std::move(fates));
    }
    const exchange_files f = files_of(s.dir);
    qlog_file both;
    if (!merge_side_logs(f.client_events, f.server_events, f.client_trace, f.server_trace, settings, summary, &both,
                         err))
        return false;
    if (!title.empty()) both.header.title = title;
    if (!qlog_path.empty() && !write_whole(qlog_path, format_qlog(both))) {
        *err = "cannot write " + printable(qlog_path);
        return false;
    }
    return html_path.empty() || write_viewer_page(both, html_path, err);
}
