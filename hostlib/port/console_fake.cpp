/*
 * Replaces the terminal by routing every console operation to one caller-owned record, which has
 * to stay alive for as long as these operations are installed.
 */
#include "hostlib/port/console_fake.h"

#include <cstring>

namespace {

OsConsoleFakeRecord* g_record = nullptr;

uint16_t GetAttribute() { return g_record->attribute; }

void SetAttribute(uint16_t attribute) {
  g_record->attribute = attribute;
  g_record->attributes.push_back(attribute);
}

void Write(const char* text) { g_record->err += text; }
void WriteOut(const char* text) { g_record->out += text; }

bool ReadLine(char* buffer, int limit) {
  if (g_record->input.empty() || limit < 1) return false;
  size_t take = g_record->input.find('\n');
  take = take == std::string::npos ? g_record->input.size() : take + 1;
  // One byte is kept for the terminator: with limit 4, the input "hello\n" yields "hel" and leaves
  // "lo\n" for the next call.
  if (take > static_cast<size_t>(limit - 1)) take = static_cast<size_t>(limit - 1);
  memcpy(buffer, g_record->input.data(), take);
  buffer[take] = '\0';
  g_record->input.erase(0, take);
  return true;
}

const OsPortConsoleOps kFakeOps = {GetAttribute, SetAttribute, Write, WriteOut, ReadLine};

}  // namespace

void OsPortConsoleFakeInstall(OsConsoleFakeRecord* record) {
  g_record = record;
  OsPortConsoleSetOps(&kFakeOps);
}
