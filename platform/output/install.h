// Serves the output services into a host: the kernel root object (from which
// the module creates its output manager), the listing services, the number
// formatting services, and the listing writer of the host's log.
#pragma once

namespace kov {

class Host;
class OutputSystem;
struct OutputOptions;

// Makes a fresh output system for `host` and serves its slots.
void install_output(Host& host);
// The output system of a host on which install_output ran (created on first use otherwise).
OutputSystem& output_system(Host& host);
// Applies options; the rule character follows the FORMCHAR system option when set.
void configure_output(Host& host, const OutputOptions& options);
// Whether the output system keeps every item of every step and the
// listing's text to be read (OutputOptions::keep_documents).
void keep_documents(Host& host, bool keep);
// The start of a step: the reports that host.settings() names become the
// output system's, so that the step's document keeps what they need; at the
// run's first step, the graphs folder loses the graph files of an earlier
// run (OutputSystem::clear_earlier_graphs).
void output_step_begin(Host& host);
// The end of a step: finishes the step's document and writes the HTML and
// JSON reports (paths from the options, else from host.settings()). False
// when a report could not be written (said in the log; the previous file
// stays).
bool output_step_end(Host& host);
// The end of the run: writes the reports that go to a stream (the standard
// output, a device, a named pipe) once. False when one could not be written
// (said in the log).
bool output_run_end(Host& host);

}  // namespace kov
