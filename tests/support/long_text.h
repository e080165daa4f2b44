#pragma once
// Texts of gigabytes that cost a few megabytes: one small block of the fill byte is
// mapped again and again side by side, so every page of the range shares it. The pages
// are mapped up front, so reading or writing the range takes no page fault per page;
// the block is a file on disk where there is one, whose page cache holds it as one
// large page, so that each repetition is one entry of the page tables.
#include <cstddef>

class RepeatedRegion {
 public:
  // A writable range of at least size bytes, every byte fill. Writes land in the
  // shared block, so they show at every repetition of it.
  RepeatedRegion(size_t size, char fill);
  ~RepeatedRegion();
  RepeatedRegion(const RepeatedRegion&) = delete;
  RepeatedRegion& operator=(const RepeatedRegion&) = delete;
  bool Ok() const { return m_base != nullptr; }
  char* Data() const { return m_base; }
  size_t Size() const { return m_size; }

 protected:
  char* m_base = nullptr;
  size_t m_size = 0;
  size_t m_mapped = 0;
};

class LongText : public RepeatedRegion {
 public:
  // length bytes of fill followed by a terminator (the last block is a private copy).
  explicit LongText(size_t length, char fill = 'a');
  const char* c_str() const { return m_base; }
  size_t Length() const { return m_length; }

 private:
  size_t m_length;
};
