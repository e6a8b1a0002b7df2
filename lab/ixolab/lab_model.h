// The model as the lab uses it: figures for a level, loss and count, or none
// (level 1, or an argument the model refuses).
#ifndef IXOTCP_LAB_IXOLAB_LAB_MODEL_H
#define IXOTCP_LAB_IXOLAB_LAB_MODEL_H

#include "model.h"

// loss in percent. False when the model has no figures for it.
bool lab_model(int level, int loss_percent, int count, model_result* out);

#endif
