#pragma once
// Inside of the XML reader, shared by the files of the os_cosxml unit.
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosxml.h"

// A registered dispatch object: the caller's texts and object (kept, not copied).
// An entry with a null object is free.
struct OsXmlDispatchObject {
  const char* szObjectName;
  const char* szClassName;
  void* pvObject;
};
// Objects the first dispatch map holds before it grows.
constexpr int OS_XML_DISPATCH_OBJECTS = 256;

// Every file of the unit logs under the unit's own source name.
#define OS_XML_SOURCE "os_cosxml.cpp"
#define OS_XML_LOG(level, ...) OS_LOG_AT(OS_XML_SOURCE, level, __VA_ARGS__)

constexpr int OS_XML_GROWTH = 256;
constexpr int OS_XML_DECLARATION_GROWTH = 8;

class COsXmlImpl {
 public:
  explicit COsXmlImpl(COsXml* owner) : m_posxmlOwner(owner) {}
  ~COsXmlImpl();

  EOSSTS Load(const char* text, long length);
  void Free();
  bool Loaded() const { return m_apNodes[0] != nullptr; }
  // The current node, or null; logs "Must call COsXmlImpl::Load first..." when nothing is loaded.
  OsXmlAtom* NodeGetOsXmlAtom();
  // The node one level below the current one; null at level 0 or when nothing is loaded.
  OsXmlAtom* NodeGetParentAtom();
  // In-place terminators of the current node's name and value, and their undoing.
  char* TerminateName();
  char* TerminateValue();
  void RestoreName();
  void RestoreValue();

  // Grows an atom array to twice its entries, by at least step (the growth step, 8 for
  // declarations): false when out of memory or at the most atoms a document may make.
  [[nodiscard]] bool Grow(OsXmlAtom** atoms, int* allocated, int step);
  void ForgetDocument();
  // Releases the template reader, the handler records, the object map and the look-up file.
  void DispatchRelease();
  // While a walk runs, the calls that would change the document, the template or the
  // handler records under it are refused: true after the level-64 line naming operation.
  [[nodiscard]] bool RefuseWhileDispatching(const char* operation) const;

  int m_nState = OS_XML_STATE_FREE;
  int m_nCopyCapacity = 0;
  int m_nCopyLength = 0;  // characters in the copy, its NUL not counted
  char* m_pszCopy = nullptr;
  int m_lAllocatedAtoms = 0;
  int m_lAtomsInUse = 0;
  OsXmlAtom* m_pAtoms = nullptr;
  OsXmlCallbacks* m_pCallbacks = nullptr;
  int m_lCurrentNode = 0;
  OsXmlAtom* m_apNodes[OS_XML_MAX_DEPTH] = {};
  int m_nDeclarationCapacity = 0;
  int m_nDeclarationCount = 0;
  OsXmlAtom* m_pDeclarations = nullptr;
  int m_nGrowth = OS_XML_GROWTH;
  int m_nTemplateGrowth = OS_XML_GROWTH;
  COsXml* m_posxmlOwner;
  char m_cNameSaved = '\0';
  char m_cValueSaved = '\0';
  // Dispatching.
  int m_nObjectCapacity = 0;
  OsXmlDispatchObject* m_pObjects = nullptr;
  COsXml* m_posxmlTemplate = nullptr;
  void* m_pvModule = nullptr;
  bool m_blDispatching = false;  // a walk of this reader is running
};

// Read-only access to a reader's inside, for checks that walk every atom.
struct OsXmlInspect {
  static const COsXmlImpl* Impl(const COsXml& xml) { return xml.m_posxmlimpl; }
};
