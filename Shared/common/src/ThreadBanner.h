#pragma once
// The one-line banner every thread the shared code starts prints first.

// Prints "PID[<tid>] Prio=<priority>: <text>" with the caller's kernel thread id,
// its scheduling priority and the formatted text cut to 31 characters. It takes the
// framework's critical section: the caller must not hold it.
void PrintThreadBanner(const char* format, ...) __attribute__((format(printf, 1, 2)));
