#pragma once
// A process-wide registry of key and value texts grouped by section, printed on
// standard output. It is unlocked: registrations and PrintAll must not run at once
// in different threads.

class CRegistryEntry {
 public:
  // Appends the pair to the section's list (duplicates stay), creating the section.
  CRegistryEntry(const char* section, const char* key, const char* value);
  // The entry stays registered.
  ~CRegistryEntry() = default;

  // Sections in byte order, each as "\n<section>\n" and its pairs in the order added
  // as "\t<key> - <value>\n". Returns 0.
  static int PrintAll();
};
