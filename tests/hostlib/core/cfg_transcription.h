#pragma once
// The tag table transcribed a second time, independently of the library's own table:
// the numbered name list, the quantisation tables and the supported sizes. The table
// and dump tests compare the library's output against it.
#include <cstdint>
#include <string>
#include <vector>

struct CfgTagRow {
  uint32_t number;
  std::string name;
};

// Every tag that has a row, with its name as the table spells it.
std::vector<CfgTagRow> CfgTagTranscription();
// The identifier the name gives ("OS_CFGTAG_" and the name in upper case, '.' as '_').
std::string CfgTagIdentifier(const CfgTagRow& row);
