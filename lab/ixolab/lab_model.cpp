/*
 * Turns the lab's settings into predictions: percentages per side become the fractions the model
 * computes with, and a level and channel go to the exact chain, to the seeded simulation or to a
 * refusal. model_channel_of must come first, since lab_predict and lab_window_predict take the
 * converted channel. Level 7 has a path of its own: lab_window_predict fills a window_prediction
 * once, and the text and utilisation functions read it without simulating again. Failure is a
 * false return, with a reason in words just where a string is passed for it.
 */
#include "lab_model.h"

#include <cstdio>


// The plain link's model is the channel's whose both sides lose alike: one
// dispatch of the levels, in lab_predict.
bool lab_model(int level, int loss_percent, int count, model_result* out) {
    return lab_predict(level, channel_of_loss(loss_percent / 100.0), count, 0, out);
}

namespace {

// Divides each percentage by 100, so a loss of 2.5 becomes 0.025; delays, rate and queue keep
// their units. The four burst probabilities are copied when the burst flag is on, and otherwise
// keep the defaults of model_direction.
model_direction direction_of(const ixo_channel& c) {
    model_direction d;
    d.loss = c.loss / 100;
    d.burst = c.burst != 0;
    if (d.burst) {
        d.p_gb = c.ge.p_good_bad / 100;
        d.p_bg = c.ge.p_bad_good / 100;
        d.loss_good = c.ge.loss_good / 100;
        d.loss_bad = c.ge.loss_bad / 100;
    }
    d.delay_us = c.delay_us;
    d.jitter_us = c.jitter_us;
    d.reorder = c.reorder / 100;
    d.duplicate = c.duplicate / 100;
    d.corrupt = c.corrupt / 100;
    d.rate = static_cast<double>(c.rate);
    d.rate_in_bits = c.rate_unit == IXO_RATE_BITS;
    d.queue = static_cast<int>(c.queue);
    return d;
}

// A side's receive settings pass when every field tested here is at its off value. A new
// impairment has to be tested here too, or model_channel_of would drop it without a word.
bool receives_plainly(const ixo_channel& c) {
    return c.loss == 0 && c.burst == 0 && c.delay_us == 0 && c.jitter_us == 0 && c.reorder == 0 &&
           c.duplicate == 0 && c.corrupt == 0 && c.steps == 0 && c.rate_unit == IXO_RATE_NONE;
}

}  // namespace

bool model_channel_of(const lab_channel& channel, double loss_percent, model_channel* out, std::string* why) {
    // Indexed by side, so LAB_CLIENT and LAB_SERVER have to be 0 and 1: what the client sends is
    // the data direction, what the server sends the reply. When the server's side is refused, the
    // client's half of out is already written.
    model_direction* into[2] = {&out->data, &out->reply};
    for (int side = LAB_CLIENT; side <= LAB_SERVER; side++) {
        process_channel pc;
        if (!side_channel(channel, side, loss_percent, &pc, why)) return false;
        if (pc.send.steps > 0) {
            *why = "the model has no scripted steps";
            return false;
        }
        if (!receives_plainly(pc.receive)) {
            *why = "the model impairs only what each side sends";
            return false;
        }
        *into[side] = direction_of(pc.send);
    }
    return true;
}

bool lab_predict(int level, const model_channel& channel, int count, int timeout_us, model_result* out, int runs,
                 uint64_t seed) {
    // Settled once for both directions, this picks the engine below. The chain takes no
    // timeout_us, runs or seed; they reach the simulation alone.
    const bool exact = channel_is_exact(channel);
    if (channel.data.rate > 0 || channel.reply.rate > 0) return false;  // a bottleneck is level 7's
    // Level 6 borrows level 5's chain and relabels the result, so the caller sees the level it
    // asked for. Without an exact channel it is refused, not simulated.
    if (level == 6) {
        if (!exact || !model_compute(5, channel, count, out)) return false;
        out->level = 6;
        return true;
    }
    if (level < 2 || level > 5) return false;
    if (exact) return model_compute(level, channel, count, out);
    return model_simulate(level, channel, count, timeout_us, runs, seed, out);
}

std::string prediction_kind(const model_result& m) {
    if (m.runs == 0) return "exact chain";
    return "simulation of the rules, " + std::to_string(m.runs) + " runs";
}

bool lab_window_predict(const model_channel& channel, const window_settings& w, int count, int runs, uint64_t seed,
                        window_prediction* out) {
    // Filled locally and copied out at the end, so a simulation that fails leaves *out as it was.
    window_prediction p;
    p.settings = w;
    p.runs = runs;
    p.seed = seed;
    p.t_us = transmission_us(channel.data, 15 + w.payload_bytes);
    p.a = window_a(channel, w);
    p.p = channel.data.loss;
    // A queue of 0 passes, as does one of at least W: with W = 8, a queue of 8 holds and one of 7
    // does not. Loss on the replies counts against the formulas because they take ACKs as never
    // lost.
    p.formulas_hold = channel.reply.rate == 0 && (channel.data.queue == 0 || channel.data.queue >= w.window) &&
                      channel.reply.loss == 0;
    if (!model_simulate_window(channel, w, count, runs, seed, &p.sim)) return false;
    *out = p;
    return true;
}

std::string window_prediction_text(const window_prediction& p) {
    const char* const modes[] = {"go-back-N", "selective repeat"};
    const window_settings& w = p.settings;
    std::string text;
    // One buffer serves every snprintf below, so add() has to follow each of them before the next
    // overwrites it.
    char line[400];
    auto add = [&text, &line] { text += line; };
    if (p.t_us > 0) {
        // D is not stored; it comes back as a times t. With t = 100 us and a = 5, D is 500 us and
        // the knee is 1 + 2 * 5 = 11 messages.
        std::snprintf(line, sizeof line,
                      "link: a data datagram of %d bytes takes t = %g us on the client's side; D = %g us one way\n"
                      "      (the mean of both), a = D/t = %.4g, the knee at W = 1 + 2a = %.4g\n",
                      15 + w.payload_bytes, p.t_us, p.a * p.t_us, p.a, 1 + 2 * p.a);
        add();
        std::snprintf(line, sizeof line,
                      "textbook: Stallings' fully reliable bound, P = %g the client's loss (ACKs never lost, a loss\n"
                      "      repaired one round trip later)\n", p.p);
        add();
        std::snprintf(line, sizeof line, "  %-20s U = %.4f\n", "stop-and-wait", utilisation_stop_and_wait(p.p, p.a));
        add();
        std::snprintf(line, sizeof line, "  %-20s U = %.4f (W = %d)\n", "selective repeat",
                      utilisation_selective_repeat(w.window, p.p, p.a), w.window);
        add();
        std::snprintf(line, sizeof line, "  %-20s U = %.4f (W = %d)\n", "go-back-N",
                      utilisation_go_back_n(w.window, p.p, p.a), w.window);
        add();
        if (!p.formulas_hold)
            text += "  (they hold for a rate on the client's side only, a queue of W or more and no loss of ACKs:\n"
                    "  this channel lowers the ceiling)\n";
    } else {
        text += "link: no rate on the client's side, so no transmission time and no a: no textbook figures\n"
                "      (give --client-rate)\n";
    }
    // The last seed is seed + runs - 1, so 200 runs from seed 1 are seeds 1..200. w.mode indexes
    // modes, whose names have to stay in the enum's order.
    std::snprintf(line, sizeof line,
                  "simulation: this protocol's rules (the window, %s, the RTO, the 9-of-10 rule, the forward\n"
                  "      point), %d runs (seeds %llu..%llu), first RTO %g us, floor %g us, ceiling %g us; sd over those runs\n",
                  modes[w.mode], p.runs, static_cast<unsigned long long>(p.seed),
                  static_cast<unsigned long long>(p.seed + static_cast<uint64_t>(p.runs) - 1), w.first_rto_us,
                  w.rto_floor_us, w.rto_ceiling_us);
    add();
    return text;
}

double measured_utilisation(const window_prediction& p, int delivered, double span_us) {
    // The time the delivered messages need on the link over the time taken: 100 delivered at t =
    // 80 us in 10000 us give 0.8. Re-sent copies lengthen the span but do not add to the count.
    return p.t_us > 0 && span_us > 0 ? delivered * p.t_us / span_us : 0;
}

std::string window_beside_run(const window_prediction& p, int delivered, double span_us) {
    char line[400];
    std::string text;
    if (p.t_us > 0 && span_us > 0) {
        const double u = measured_utilisation(p, delivered, span_us);
        const model_figure& m = p.sim.utilisation;
        // The newline comes from here when the spread is nil, and from the z part below otherwise.
        // z is the gap over the spread: 0.78 measured against 0.80 simulated with sd 0.01 gives
        // -2.00.
        std::snprintf(line, sizeof line,
                      "utilisation: measured %.4f (%d delivered in %.3f ms from the first data send to the last "
                      "ACK, t = %g us); simulated %.4f, sd %.4f%s",
                      u, delivered, span_us / 1000, p.t_us, m.mean, m.sd, m.sd > 1e-9 ? "" : "\n");
        text += line;
        if (m.sd > 1e-9) {  // every run alike (no loss): no z
            std::snprintf(line, sizeof line, ", z %+.2f\n", (u - m.mean) / m.sd);
            text += line;
        }
    } else {
        text += "utilisation: none measured (no rate on the client's side, or no data phase)\n";
    }
    return text + window_prediction_text(p);
}
