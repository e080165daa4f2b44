/*
 * Picks fields out of task texts with plain string searches instead of an XML parser, builds the
 * reply texts and copies the package. Replies with markup go through Envelope, which puts the
 * task's id in the reply attribute and fills in the length last. The searches expect the exact
 * spelling of tags and attributes, without extra blanks.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/driver/sim_driver.h"

namespace simdriver {

namespace {

// Goes through the text once and does not look at its own output again, so "&amp;lt;" becomes
// "&lt;" and not "<". Unknown entities are copied unchanged.
std::string Unescape(const std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& e : kEntities) {
      if (text.compare(i, strlen(e.entity), e.entity) == 0) {
        out += e.c;
        i += strlen(e.entity);
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string Envelope(long taskId, const std::string& body) {
  char header[128];
  snprintf(header, sizeof header, "<task bytes='%020d' id='%020d' reply='%020ld'>\n", 0, 0, taskId);
  std::string text = header + body + "</task>\n";
  char bytes[24];
  snprintf(bytes, sizeof bytes, "%020zu", text.size());
  // The placeholder is already 20 digits wide, so putting the real number in its place leaves the
  // measured size true.
  text.replace(text.find("bytes='") + 7, 20, bytes);
  return text;
}

std::string Report(const std::string& status) {
  return "\t<reportstatus>\n\t\t<status>" + status + "</status>\n\t</reportstatus>\n";
}

}  // namespace

// Skips the envelope's own tag, so "<task id='7'><downloadrun>" gives "downloadrun". With nothing
// inside, the search meets "</task>" and stops at its slash, which gives "".
std::string TaskName(const std::string& task) {
  const size_t header = task.find('>');
  if (header == std::string::npos) return "";
  const size_t open = task.find('<', header);
  if (open == std::string::npos) return "";
  const size_t end = task.find_first_of(" />\t\n", open + 1);
  return end == std::string::npos ? "" : task.substr(open + 1, end - open - 1);
}

long TaskId(const std::string& task) {
  const size_t at = task.find(" id='");
  return at == std::string::npos ? -1 : atol(task.c_str() + at + 5);
}

bool ElementText(const std::string& task, const std::string& name, std::string* text) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t start = task.find(open);
  if (start == std::string::npos) return false;
  const size_t end = task.find(close, start);
  if (end == std::string::npos) return false;
  *text = Unescape(task.substr(start + open.size(), end - start - open.size()));
  return true;
}

bool ReadRegistration(const std::string& task, Registration* registration) {
  std::string function;
  if (!ElementText(task, "callbackname", &registration->name) || !ElementText(task, "functionptr", &function) ||
      !ElementText(task, "userargumentptr", &registration->userArgument)) {
    return false;
  }
  // Read as hexadecimal, with or without "0x". Text that is no number gives 0 and is refused, so
  // Fire gets no null function from here.
  registration->function = strtoull(function.c_str(), nullptr, 16);
  return registration->function != 0;
}

bool BuildReply(const Plan& plan, long taskId, std::string* reply) {
  const std::string& kind = plan.answer;
  if (kind == "null") return false;
  if (kind == "empty")
    *reply = "";
  else if (kind == "garbage")
    *reply = "%%% this is no reply at all %%%";
  else if (kind == "noreportstatus")
    *reply = Envelope(taskId, "\t<result>\n\t\t<status>success</status>\n\t</result>\n");
  else if (kind == "emptyreportstatus")
    *reply = Envelope(taskId, "\t<reportstatus>\n\t</reportstatus>\n");
  else if (kind == "truncated") {
    // With status "success" the whole is 159 characters and the first 79 remain, which ends inside
    // the header while its bytes field still says 159.
    const std::string whole = Envelope(taskId, Report(plan.status));
    *reply = whole.substr(0, whole.size() / 2);
  } else {
    *reply = Envelope(taskId, Report(plan.status));
  }
  return true;
}

bool CopyPackage(const std::string& package, long long announced, const std::string& folder, std::string* note) {
  mkdir(folder.c_str(), 0755);
  const size_t slash = package.find_last_of('/');
  const std::string target = folder + "/" + (slash == std::string::npos ? package : package.substr(slash + 1));
  std::ifstream in(package, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    *note = "cannot copy <" + package + "> to <" + target + ">";
    return false;
  }
  out << in.rdbuf();
  // Flushes the buffered rest; otherwise stat could report too small a size.
  out.close();
  struct stat info;
  // A failed stat gives -1, which cannot match, as Perform passes only sizes from 0 up.
  const long long copied = stat(target.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
  *note = "copied " + std::to_string(copied) + " of " + std::to_string(announced) + " bytes to <" + target + ">";
  return copied == announced;
}

}  // namespace simdriver
