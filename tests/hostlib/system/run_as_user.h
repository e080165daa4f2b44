#pragma once
// Runs a step in a child process that has given up root for an unprivileged user
// (nobody, 65534), for behaviour that root's rights would hide. The step's text comes
// back to the caller; a child that cannot drop its rights or crashes answers
// "child failed".
#include <functional>
#include <string>

std::string RunAsNobody(const std::function<std::string()>& step);
