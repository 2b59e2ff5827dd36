// qor-format: low-level formats the cards named on the command line.
//
// For each control-device path a device object and a format object are
// made, the options applied and the parameters checked; the tool reports
// what each card will get, shows its warnings and questions (low reserve,
// sparse and overformat sizes), asks for a final confirmation (and again
// when a card skipped its NV-data scan), then starts every format at once,
// shows their progress and reports one result line per card. Questions are
// answered from standard input; -y answers them all with yes; -q drops
// progress, notes and success lines but not the questions.
//
// Exit codes: 0 success; 1 -s and -o together (or either twice); 2 usage
// and argument errors (a -b value of 2^32 or more among them); 3 driver not
// loaded; 9 a "no" to any question (a per-card warning or the final
// confirmation): nothing was formatted; 10 another library start failure;
// otherwise the tools' exit status of the last failing card's error.
#pragma once

int format_main(int argc, char **argv);
