#include "lab_model.h"

#include "timing.h"

bool lab_model(int level, int loss_percent, int count, model_result* out) {
    if (level == 6) return model_outcomes_level6(loss_percent / 100.0, count, out);
    if (level < 2 || level > 5) return false;
    return model_compute(level, loss_percent / 100.0, count, out);
}
