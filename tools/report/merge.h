// pthreads-tulve merge: the summary files of many sessions, the slices of
// one total most often, made into the summary and the JUnit file of one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/series.h"
#include "base/slice.h"
#include "report/html.h"
#include "report/summary.h"
#include "report/summary_json.h"

namespace tulve_tool {

// The slices of one total that none of the summaries is, when they are all
// slices of the same total.
std::vector<long long> missing_slices(const std::vector<summary_session>& sessions);
// Those of them, "slices 2, 4 of 4"; nothing when none is missing.
std::string missing_slices_text(const std::vector<summary_session>& sessions);

// Why `later` may not be joined with `first` (or with an earlier summary of
// the same slice), nothing when it may: a format version it cannot read,
// another command, runs judged by other rules, or runs that would count
// twice.
failure refusal(const summary_session& first, const summary_session& later,
                const std::vector<summary_session>& earlier);

// Reads the summaries at `files` into `all` and `sessions` (read_summary),
// each refused when it may not be joined with those before it, unless
// `force`, which warns instead; `verb` says what --force does ("merges").
failure read_summaries(const std::vector<std::string>& files, bool keep_records, bool force, const char* verb,
                       std::vector<series>& all, std::vector<summary_session>& sessions);

// What the HTML report's heading says of the merged sessions, besides what
// their summary says.
html_heading merged_html_heading(const std::vector<summary_session>& sessions);

// argv[0] is "merge". Returns the exit status.
int run_merge(int argc, char** argv);

}  // namespace tulve_tool
