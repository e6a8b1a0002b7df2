// The escaping of strings for JSON, XML and HTML, for the results this runner
// writes; it reads them back with the lab's JSON reader (lab/events/json.h).
#ifndef IXOTCP_LAB_CONFORM_ESCAPE_H
#define IXOTCP_LAB_CONFORM_ESCAPE_H

#include <string>

#include "view.h"  // xml_escape, for the XML and HTML results

std::string json_quote(const std::string& s);  // with its quotes

#endif
