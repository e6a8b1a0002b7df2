// The viewer: one exchange as one static page (viewer.html beside this file,
// built in), and the log of both sides that the page is made from.
//
//   side logs (exchange programs) + both traces --merge_side_logs--> qlog_file
//   qlog_file (ixolab run --qlog, or read back) --viewer_page--> one HTML file
//
// The page's data is one JSON block: the settings and figures, both traces as
// lines, every event (with the lines its side printed for it and the counters
// that moved), the arrows of the ladder (matched as the ladders match them),
// the client's wait cycles and its given-up messages.
#ifndef IXOTCP_LAB_VIEW_H
#define IXOTCP_LAB_VIEW_H

#include <string>
#include <utility>
#include <vector>

#include "qlog.h"

// Both sides' logs, and the traces they count their bytes in, as one log: the
// header (settings, both traces, the summary if it is an object), then every
// event in time order. False, with *err, when a log cannot be read or is not
// the side it is given as.
bool merge_side_logs(const std::string& client_log, const std::string& server_log, const std::string& client_trace,
                     const std::string& server_trace, const json_value& settings, const json_value& summary,
                     qlog_file* out, std::string* err);

// The page of a log, from its text, checked record by record as it is read:
// false, with *err naming the record, when the log is refused. *events (may be
// null): how many it has.
bool viewer_page_of(const std::string& log_text, std::string* page, size_t* events, std::string* err);
// The page of a log held in memory ("" if it would be refused).
std::string viewer_page(const qlog_file& f);

// The page written whole to path, or nothing.
bool write_viewer_page(const qlog_file& f, const std::string& path, std::string* err);

// Text for XML or HTML, in an element or an attribute's quotes.
std::string xml_escape(const std::string& s);

// The page of a sweep: its figures (SVG texts, drawn inline) and a table of
// points, whose cells are text; a row's link (may be empty) goes to its run's page.
struct sweep_page_row {
    std::vector<std::string> cells;
    std::string link;
};
std::string sweep_page(const std::string& title, const std::vector<std::pair<std::string, std::string>>& figures,
                       const std::vector<std::string>& head, const std::vector<sweep_page_row>& rows);

#endif
