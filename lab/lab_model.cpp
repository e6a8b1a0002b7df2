/*
 * Answers from the model library for levels 2 to 5, and false for other levels or in a build
 * without it.
 */
#include "lab_model.h"

bool lab_model_built() {
#ifdef IXOLAB_HAVE_MODEL
    return true;
#else
    return false;
#endif
}

bool lab_model(int level, int loss_percent, int count, model_result* out) {
#ifdef IXOLAB_HAVE_MODEL
    if (level < 2 || level > 5) return false;
    return model_compute(level, loss_percent / 100.0, count, out);
#else
    (void)level;
    (void)loss_percent;
    (void)count;
    (void)out;
    return false;
#endif
}
