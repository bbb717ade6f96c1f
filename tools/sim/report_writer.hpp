// --report=FILE.html: what report_recorder kept, drawn as one self-contained
// HTML page (inline CSS and SVG, no script), and written atomically.
//
// Every element that a test or a tool may read carries data-* attributes
// (times in seconds with six decimals, names escaped as the log escapes
// them): the lanes (class "lane"), their marks (paths of class "marks", with
// data-marks="PIXEL:COUNT ..."), the slack histograms (data-bins), the
// program's bands (class "band") and the figures (rows of class "client").
#pragma once

#include "report_recorder.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revozavoz::sim {

struct report_facts {
    std::vector<std::string> program;
    int status = 0;  // the simulator's exit status
};

// Text from outside (names, arguments: arbitrary bytes) as HTML text or an
// attribute value: escaped as the log escapes it, then &, <, >, " and '.
std::string html_text(std::string_view raw);

std::string render_report(const report_recorder &recorder, const report_facts &facts);

// Writes text to path through a temporary file in the same directory and a
// rename, so that a half-written report never stays. Empty on success,
// otherwise what failed.
std::string write_report(const std::string &path, std::string_view text);
// Whether a report can be created beside path, before a run that may be
// long: the temporary file is made and removed again.
std::string check_report_path(const std::string &path);

}  // namespace revozavoz::sim
