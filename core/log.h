// The board's messages: fixed texts on standard output (stdio-buffered, as printf, puts and fputs
// write them) and on standard error (as fprintf and perror do). No file, no levels, no time stamps.
// Nothing is reported back: a message that cannot be written is lost, as with stdio.
#pragma once

#include <string>

// As printf.
void log_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As puts: the text and a line end.
void log_line(const char *text);
// As fputs to standard output: the text alone.
void log_text(const char *text);
// As fprintf to standard error.
void log_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As perror: "what: " (unless what is empty or null), the text of errno and a line end. Uses the
// errno the caller had and leaves it as it was.
void log_errno(const char *what);

// What was written to each stream while a capture was on.
struct LogCapture {
    std::string out;
    std::string err;
};

// For tests: from log_capture_begin on, the messages of every thread are collected instead of
// written; log_capture_end stops the capture and hands them over. One capture at a time.
void log_capture_begin();
LogCapture log_capture_end();
// True while a capture is on.
bool log_capture_on();
