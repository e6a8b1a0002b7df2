// The model as the lab uses it: figures for a level, loss and count, or none
// (level 1, a refused argument, or an ixolab built before the model library).
#ifndef IXOTCP_LAB_LAB_MODEL_H
#define IXOTCP_LAB_LAB_MODEL_H

#ifdef IXOLAB_HAVE_MODEL
#include "model.h"
#else
// The model library's records, so that the lab builds without it; nothing fills them.
struct model_figure {
    double mean = 0;
    double sd = 0;
};
struct model_result {
    int level = 0;
    double loss = 0;
    int count = 0;
    model_figure delivered, given_up, given_up_delivered, silent, sends, cycles, gaps, trailing;
};
#endif

bool lab_model_built();
// loss in percent. False when the model has no figures for it.
bool lab_model(int level, int loss_percent, int count, model_result* out);

#endif
