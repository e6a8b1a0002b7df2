// One finished run's figures beside the model's, as ixolab run prints them, and
// the views of a run that the log of both sides makes: the qlog file and the page.
// ixolab run, sweep and scenario share them.
#ifndef IXOTCP_LAB_IXOLAB_RUN_VIEWS_H
#define IXOTCP_LAB_IXOLAB_RUN_VIEWS_H

#include <string>
#include <vector>

#include "runner.h"

struct table_row {
    std::string name, measured, model, z;
};

// The rows of the table (delivered, given up, lost silently, gaps at level 5,
// sends, wait cycles and ms per message, the run's own floor, late replies), and
// in *notes the lines printed under it; a note that begins "warning: " is
// printed before the table (late replies that spoil the figures).
std::vector<table_row> run_figures(const exchange_setup& s, int count, const exchange_result& r,
                                   std::vector<std::string>* notes);
void print_table(const std::vector<table_row>& rows);

// The event log of both sides (qlog_path) and the page (html_path) of a run, each
// when its path is not empty; false, with *err, when one could not be made.
// title, when not empty, names the run in both (a scenario's name).
bool write_run_views(const exchange_setup& s, int count, const exchange_result& r, const std::vector<table_row>& rows,
                     const std::vector<std::string>& notes, const std::string& qlog_path, const std::string& html_path,
                     std::string* err, const std::string& title = "");

#endif
