// The XML reader: the handle, the node stack and the reads of the current node.
#include "hostlib/base/os_cosxml.h"

#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_handle.h"

// Moves a cursor over the flat atom array of a loaded document and copies names and values out of
// it. COsXml is a thin handle whose methods check that the implementation object exists and then
// work on the text copy, the atoms and the node stack held there. m_lCurrentNode selects a level
// of m_apNodes, and the pointer in that slot is the current node: push copies it one level up,
// next and child replace it, pop returns to the level below. Reads leave the cursor where it is.
// Loading comes first, and replacing or freeing the document is refused during a dispatch.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posxmlimpl, 64, "xml>>> m_posxmlimpl is null...", fallback)
// Every navigation and read needs a loaded document.
#define LOAD_CHECK(fallback)                                 \
  do {                                                       \
    if (!m_posxmlimpl->Loaded()) {                           \
      OS_XML_LOG(64, "Must call COsXmlImpl::Load first..."); \
      return fallback;                                       \
    }                                                        \
  } while (0)

namespace {

void Release(void* block) {
  if (block) OsMemFree(block, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

// The first property of the element at index whose name the requested name begins with.
const OsXmlAtom* FindProperty(const OsXmlAtom* atoms, int count, int from, int depth, const char* copy,
                              const char* name) {
  // An element's properties directly follow it in the array, so the scan ends at the first atom
  // that is not a property of this depth, such as a child element or the next sibling.
  for (int i = from; i < count && atoms[i].eosxmltype == OS_XML_TYPE_PROPERTY && atoms[i].lDepth == depth; ++i) {
    // Only the property's own lName characters are compared, since the span has no NUL. A request
    // for "identity" therefore matches a property "id", while a request for "i" does not, because
    // its NUL meets the 'd'.
    if (strncmp(name, copy + atoms[i].szName, atoms[i].lName) == 0) return &atoms[i];
  }
  return nullptr;
}

// Copies a span and a NUL: 2 (out untouched) when it does not fit.
EOSSTS CopySpan(char* out, long size, const char* copy, int offset, int length) {
  // Equality is refused because the NUL needs a byte: a span of 5 characters needs a size of 6. A
  // zero or negative size ends here too, which NodeGetValue relies on, having no size check of its
  // own.
  if (size <= length) return OS_STS_NORESOURCE;
  memcpy(out, copy + offset, length);
  out[length] = '\0';
  return OS_STS_SUCCESS;
}

}  // namespace

COsXmlImpl::~COsXmlImpl() {
  // Runs first because it clears pCallbacks in the document's atoms, which must still be allocated
  // at that point.
  DispatchRelease();
  Release(m_pszCopy);
  Release(m_pAtoms);
  Release(m_pDeclarations);
}

// Resets counts, cursor and state without releasing the blocks here; the template and the
// registered objects are not touched. The node stack is cleared because its pointers refer to
// atoms that no longer count as in use.
void COsXmlImpl::Free() {
  m_nCopyCapacity = 0;
  m_nCopyLength = 0;
  m_lAtomsInUse = 0;
  m_nDeclarationCount = 0;
  m_lCurrentNode = 0;
  memset(m_apNodes, 0, sizeof m_apNodes);
  m_nState = OS_XML_STATE_FREE;
}

OsXmlAtom* COsXmlImpl::NodeGetOsXmlAtom() {
  if (!Loaded()) {
    OS_XML_LOG(64, "Must call COsXmlImpl::Load first...");
    return nullptr;
  }
  return m_apNodes[m_lCurrentNode];
}

// The level below holds the parent when the caller came down with NodePush and then NodeChild.
// After a push alone it holds the same atom as the current level.
OsXmlAtom* COsXmlImpl::NodeGetParentAtom() {
  if (!Loaded() || m_lCurrentNode == 0) return nullptr;
  return m_apNodes[m_lCurrentNode - 1];
}

// Makes the name a C string inside the copy by overwriting the character behind it. There is one
// slot for that character, so RestoreName must run before the next call and with the same current
// node, from which it works out the position again.
char* COsXmlImpl::TerminateName() {
  OsXmlAtom* atom = NodeGetOsXmlAtom();
  if (!atom) return nullptr;
  m_cNameSaved = m_pszCopy[atom->szName + atom->lName];
  m_pszCopy[atom->szName + atom->lName] = '\0';
  return m_pszCopy + atom->szName;
}

// Has a slot of its own, so name and value can be terminated at the same time. In "<a>xy</a>" the
// value starts at 3 with length 2, so the '<' at offset 5 is replaced until RestoreValue puts it
// back.
char* COsXmlImpl::TerminateValue() {
  OsXmlAtom* atom = NodeGetOsXmlAtom();
  if (!atom) return nullptr;
  m_cValueSaved = m_pszCopy[atom->szData + atom->lData];
  m_pszCopy[atom->szData + atom->lData] = '\0';
  return m_pszCopy + atom->szData;
}

void COsXmlImpl::RestoreName() {
  if (OsXmlAtom* atom = NodeGetOsXmlAtom()) m_pszCopy[atom->szName + atom->lName] = m_cNameSaved;
}

void COsXmlImpl::RestoreValue() {
  // The character itself is kept: after an empty element "<a/>" the value ends on
  // whatever follows it (white space, the next element or the copy's end).
  if (OsXmlAtom* atom = NodeGetOsXmlAtom()) m_pszCopy[atom->szData + atom->lData] = m_cValueSaved;
}

// True means the caller must give up; the log line is already written, and the caller only picks
// its own failure result.
bool COsXmlImpl::RefuseWhileDispatching(const char* operation) const {
  if (!m_blDispatching) return false;
  OS_XML_LOG(64, "xml>>> %s refused: the reader is dispatching...", operation);
  return true;
}

COsXml::COsXml() : m_posxmlimpl(OS_NEW(COsXmlImpl, this)) {}

COsXml::~COsXml() { OS_DELETE(m_posxmlimpl); }

EOSSTS COsXml::DocumentLoad(const char* a_szDocument) {
  IMPL_CHECK(OS_STS_FAIL);
  if (m_posxmlimpl->RefuseWhileDispatching("DocumentLoad")) return OS_STS_FAIL;
  if (!a_szDocument) return m_posxmlimpl->Load(nullptr, 0);
  // The scan stops one character past the limit, so an oversized text is not read to its end. It
  // reports 67,108,865, which Load can tell from a text that just fits.
  const size_t length = strnlen(a_szDocument, OS_XML_MAX_DOCUMENT + 1);
  return m_posxmlimpl->Load(a_szDocument, static_cast<long>(length));
}

EOSSTS COsXml::DocumentLoad(const char* a_szDocument, long a_lDocumentLength) {
  IMPL_CHECK(OS_STS_FAIL);
  if (m_posxmlimpl->RefuseWhileDispatching("DocumentLoad")) return OS_STS_FAIL;
  return m_posxmlimpl->Load(a_szDocument, a_lDocumentLength);
}

void COsXml::DocumentFree() {
  IMPL_CHECK();
  if (m_posxmlimpl->RefuseWhileDispatching("DocumentFree")) return;
  m_posxmlimpl->Free();
}

int COsXml::GetState() {
  IMPL_CHECK(0);
  return m_posxmlimpl->m_nState;
}

EOSSTS COsXml::SetSkip() {
  IMPL_CHECK(OS_STS_FAIL);
  if (m_posxmlimpl->m_nState != OS_XML_STATE_FREE) OS_XML_LOG(1, "Setting to skip something that wasn't free...");
  m_posxmlimpl->m_nState = OS_XML_STATE_SKIPPED;
  return OS_STS_SUCCESS;
}

// Counts elements and their attributes together; declaration properties sit in a separate array.
// DispatchLoad uses the number as an upper bound for the elements.
int COsXml::GetAtomCount() {
  IMPL_CHECK(0);
  return m_posxmlimpl->m_lAtomsInUse;
}

int COsXml::SetGrowth(int step) {
  IMPL_CHECK(0);
  const int former = m_posxmlimpl->m_nGrowth;
  // A smaller step is ignored without a log line, so passing 0 just reads the present step.
  if (step >= OS_XML_GROWTH) m_posxmlimpl->m_nGrowth = step;
  return former;
}

int COsXml::SetTemplateGrowth(int step) {
  IMPL_CHECK(0);
  const int former = m_posxmlimpl->m_nTemplateGrowth;
  if (step >= OS_XML_GROWTH) m_posxmlimpl->m_nTemplateGrowth = step;
  return former;
}

EOSSTS COsXml::NodeRoot() {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  COsXmlImpl& impl = *m_posxmlimpl;
  memset(impl.m_apNodes, 0, sizeof impl.m_apNodes);
  impl.m_apNodes[0] = &impl.m_pAtoms[0];
  impl.m_lCurrentNode = 0;
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePush() {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  COsXmlImpl& impl = *m_posxmlimpl;
  if (!impl.m_apNodes[impl.m_lCurrentNode]) return OS_STS_NOMORE;
  // Levels run from 0 to 63, so a push from level 63 is refused and the cursor stays put.
  if (impl.m_lCurrentNode + 1 >= OS_XML_MAX_DEPTH) {
    OS_XML_LOG(64, "pod.m_lCurrentNode is in trouble...%d", impl.m_lCurrentNode);
    return OS_STS_NORESOURCE;
  }
  // Both levels now name the same atom. Moving the upper one leaves the lower one as the place
  // NodePop returns to.
  impl.m_apNodes[impl.m_lCurrentNode + 1] = impl.m_apNodes[impl.m_lCurrentNode];
  ++impl.m_lCurrentNode;
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePop() {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  COsXmlImpl& impl = *m_posxmlimpl;
  if (impl.m_lCurrentNode >= OS_XML_MAX_DEPTH) {
    OS_XML_LOG(64, "pod.m_lCurrentNode is in trouble...%d", impl.m_lCurrentNode);
    return OS_STS_NORESOURCE;
  }
  // The bottom level is never dropped: a surplus pop succeeds and keeps its node.
  if (impl.m_lCurrentNode == 0) return OS_STS_SUCCESS;
  impl.m_apNodes[impl.m_lCurrentNode--] = nullptr;
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeNext() {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  COsXmlImpl& impl = *m_posxmlimpl;
  // A reference to the stack slot, so assigning to it moves the cursor; when nothing is found the
  // slot is unchanged.
  OsXmlAtom*& node = impl.m_apNodes[impl.m_lCurrentNode];
  if (!node) return OS_STS_NOMORE;
  for (int i = node->lIndex + 1; i < impl.m_lAtomsInUse; ++i) {
    OsXmlAtom& atom = impl.m_pAtoms[i];
    // Deeper atoms are descendants of the current node. From b in "<r><b><c/></b><d/></r>", c at
    // depth 2 is passed over and d at depth 1 is taken; a shallower atom would mean that the
    // parent has ended.
    if (atom.eosxmltype == OS_XML_TYPE_PROPERTY || atom.lDepth > node->lDepth) continue;
    if (atom.lDepth < node->lDepth) break;
    node = &atom;
    return OS_STS_SUCCESS;
  }
  return OS_STS_NOMORE;
}

EOSSTS COsXml::NodeChild() {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  COsXmlImpl& impl = *m_posxmlimpl;
  OsXmlAtom*& node = impl.m_apNodes[impl.m_lCurrentNode];
  if (!node) return OS_STS_NOMORE;
  for (int i = node->lIndex + 1; i < impl.m_lAtomsInUse; ++i) {
    OsXmlAtom& atom = impl.m_pAtoms[i];
    if (atom.eosxmltype == OS_XML_TYPE_PROPERTY) continue;
    // In document order a first child comes right after the node's properties. Any other depth
    // here belongs to a sibling or to an element further up, so there is no child.
    if (atom.lDepth != node->lDepth + 1) break;
    node = &atom;
    return OS_STS_SUCCESS;
  }
  return OS_STS_NOMORE;
}

EOSSTS COsXml::NodeGetName(char* a_szName, long a_lName) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_szName) return OS_XML_LOG(64, "a_szName is null..."), OS_STS_FAIL;
  if (a_lName <= 0) return OS_XML_LOG(64, "a_lName is too small...%d", static_cast<int>(a_lName)), OS_STS_FAIL;
  const OsXmlAtom* node = m_posxmlimpl->m_apNodes[m_posxmlimpl->m_lCurrentNode];
  if (!node) return OS_STS_NOMORE;
  return CopySpan(a_szName, a_lName, m_posxmlimpl->m_pszCopy, node->szName, node->lName);
}

EOSSTS COsXml::NodeGetValue(char* a_szValue, long a_lValue) {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  if (!a_szValue) return OS_XML_LOG(64, "a_szValue is null..."), OS_STS_FAIL;
  const OsXmlAtom* node = m_posxmlimpl->m_apNodes[m_posxmlimpl->m_lCurrentNode];
  if (!node) return OS_STS_NOMORE;
  return CopySpan(a_szValue, a_lValue, m_posxmlimpl->m_pszCopy, node->szData, node->lData);
}

EOSSTS COsXml::NodeGetProperty(const char* a_szProperty, char* a_szValue, long a_lValue) {
  IMPL_CHECK(OS_STS_FAIL);
  LOAD_CHECK(OS_STS_FAIL);
  if (!a_szProperty) return OS_XML_LOG(64, "a_szProperty is null..."), OS_STS_FAIL;
  if (!a_szValue) return OS_XML_LOG(64, "a_szValue is null..."), OS_STS_FAIL;
  if (a_lValue <= 0) return OS_XML_LOG(64, "a_lValue is too small...%ld", a_lValue), OS_STS_FAIL;
  const COsXmlImpl& impl = *m_posxmlimpl;
  const OsXmlAtom* node = impl.m_apNodes[impl.m_lCurrentNode];
  if (!node) return a_szValue[0] = '\0', OS_STS_NOMORE;
  const OsXmlAtom* property =
      FindProperty(impl.m_pAtoms, impl.m_lAtomsInUse, node->lIndex + 1, node->lDepth, impl.m_pszCopy, a_szProperty);
  // A missing property leaves the caller's buffer as it was, while the cases without a node or
  // with too little room empty it. Test the status before reading the buffer.
  if (!property) return OS_STS_FAIL;
  const EOSSTS status = CopySpan(a_szValue, a_lValue, impl.m_pszCopy, property->szData, property->lData);
  if (status != OS_STS_SUCCESS) a_szValue[0] = '\0';
  return status;
}

EOSSTS COsXml::NodeGetValueOffset(long* a_plOffset, long* a_plSize) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_plOffset) return OS_XML_LOG(64, "a_plOffset is null..."), OS_STS_FAIL;
  if (!a_plSize) return OS_XML_LOG(64, "a_plSize is null..."), OS_STS_FAIL;
  LOAD_CHECK(OS_STS_FAIL);
  const OsXmlAtom* node = m_posxmlimpl->m_apNodes[m_posxmlimpl->m_lCurrentNode];
  if (!node) return OS_STS_NOMORE;
  *a_plOffset = node->szData;
  *a_plSize = node->lData;
  return OS_STS_SUCCESS;
}

int COsXml::NodeGetDepth() {
  IMPL_CHECK(-1);
  // Answers -1 without a log line, so it can probe for a document; the root gives 0.
  if (!m_posxmlimpl->Loaded()) return -1;
  const OsXmlAtom* node = m_posxmlimpl->m_apNodes[m_posxmlimpl->m_lCurrentNode];
  return node ? node->lDepth : -1;
}

EOSSTS COsXml::DeclarationGetProperty(const char* a_szProperty, char* a_szValue, long a_lValue) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_szProperty) return OS_XML_LOG(64, "a_szProperty is null..."), OS_STS_FAIL;
  if (!a_szValue) return OS_XML_LOG(64, "a_szValue is null..."), OS_STS_FAIL;
  if (a_lValue <= 0) return OS_XML_LOG(64, "a_lValue is too small...%ld", a_lValue), OS_STS_FAIL;
  // Emptied before the load check, so the failures below leave an empty text, including a value
  // that does not fit, as CopySpan then writes nothing.
  a_szValue[0] = '\0';
  LOAD_CHECK(OS_STS_FAIL);
  const COsXmlImpl& impl = *m_posxmlimpl;
  if (!impl.m_pDeclarations) return OS_STS_NOMORE;
  // Follows the matching rule of FindProperty, but no element bounds the search: the whole array
  // is tried and the first match decides.
  for (int i = 0; i < impl.m_nDeclarationCount; ++i) {
    const OsXmlAtom& property = impl.m_pDeclarations[i];
    if (strncmp(a_szProperty, impl.m_pszCopy + property.szName, property.lName) != 0) continue;
    return CopySpan(a_szValue, a_lValue, impl.m_pszCopy, property.szData, property.lData);
  }
  return OS_STS_FAIL;
}
