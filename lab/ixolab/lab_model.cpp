#include "lab_model.h"


// The plain link's model is the channel's whose both sides lose alike: one
// dispatch of the levels, in lab_predict.
bool lab_model(int level, int loss_percent, int count, model_result* out) {
    return lab_predict(level, channel_of_loss(loss_percent / 100.0), count, 0, out);
}

namespace {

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

bool receives_plainly(const ixo_channel& c) {
    return c.loss == 0 && c.burst == 0 && c.delay_us == 0 && c.jitter_us == 0 && c.reorder == 0 &&
           c.duplicate == 0 && c.corrupt == 0 && c.steps == 0 && c.rate_unit == IXO_RATE_NONE;
}

}  // namespace

bool model_channel_of(const lab_channel& channel, double loss_percent, model_channel* out, std::string* why) {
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
    const bool exact = channel_is_exact(channel);
    if (channel.data.rate > 0 || channel.reply.rate > 0) return false;  // a bottleneck is level 7's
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
