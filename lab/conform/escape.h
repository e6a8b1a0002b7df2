// The escaping of strings in the results this runner writes: JSON's one quoter
// (lab/events/json.h) and XML's (lab/view/view.h), which it reads back with.
#ifndef IXOTCP_LAB_CONFORM_ESCAPE_H
#define IXOTCP_LAB_CONFORM_ESCAPE_H

#include "json.h"  // json_quote
#include "view.h"  // xml_escape

#endif
