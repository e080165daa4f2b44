// Dispatch set-up: registering objects, loading a template and binding its handler
// names once, and releasing all of it.
#include <cstring>

#include "hostlib/base/os_module.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_handlers.h"

// Prepares a reader for dispatching, so that handler names are resolved once, when the template is
// loaded. DispatchAddObject fills a table of named objects; DispatchLoad parses the template with
// a second COsXml that the first one owns. BindTemplate then visits the template's elements and
// gives each a record of object and function pointers, which BindElement fills through Binder. The
// records sit in one array and are reached through pCallbacks of the template's atoms. Objects
// named in a template must be registered before it is loaded. DispatchRelease drops records,
// template and table together.
#define IMPL_CHECK(fallback) \
  OS_IMPL_CHECK_AT(OS_XML_SOURCE, m_posxmlimpl, 64, "xml>>> m_posxmlimpl is null...", fallback)
// Every binding failure is a level-64 line and status 1.
#define FAIL(...) return (OS_XML_LOG(64, __VA_ARGS__), OS_STS_FAIL)

namespace {

// Includes the NUL, so an attribute value read into such a buffer has at most 127 characters.
constexpr long kPropertySize = 128;
constexpr size_t kLookupSize = 512;

// Constness is cast away because BindTemplate writes pCallbacks into the template's atoms through
// this pointer.
COsXmlImpl* ImplOf(COsXml* xml) { return const_cast<COsXmlImpl*>(OsXmlInspect::Impl(*xml)); }

void* AllocVirtual(size_t size) {
  return OsMemAlloc(static_cast<uint32_t>(size), OS_XML_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true, nullptr);
}

// Passes the same flag as AllocVirtual, so blocks from there come back here and not to a plain
// free. Null is skipped, which lets DispatchRelease run on a reader that was never set up.
void FreeVirtual(void* block) {
  if (block) OsMemFree(block, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_VIRTUAL, true);
}

// Tests only the lower-case prefix: the digits are not looked at, and "0X10" counts as a name.
bool IsHex(const char* text, size_t length) { return length >= 2 && strncmp(text, "0x", 2) == 0; }

// The first free entry among 0 .. capacity - 2, or null.
OsXmlDispatchObject* FreeEntry(COsXmlImpl& impl) {
  for (int i = 0; i < impl.m_nObjectCapacity - 1; ++i) {
    // A null pvObject marks a free entry, which works because DispatchAddObject refuses null
    // objects.
    if (!impl.m_pObjects[i].pvObject) return &impl.m_pObjects[i];
  }
  return nullptr;
}

// Copies the table into a new block and only then frees the old one; if the allocation fails, the
// old table stays in use. Bound records are not disturbed by the move, since they hold the
// objects' own pointers and not addresses of entries.
bool GrowObjects(COsXmlImpl& impl) {
  const int capacity = impl.m_nObjectCapacity;
  OS_XML_LOG(4, "xml>>> growing the dispatch object map...%d -> %d", capacity, capacity + OS_XML_DISPATCH_OBJECTS);
  const size_t entries = static_cast<size_t>(capacity) + impl.m_nGrowth + 1;
  auto* grown = static_cast<OsXmlDispatchObject*>(AllocVirtual(entries * sizeof(OsXmlDispatchObject)));
  if (!grown) return OS_XML_LOG(64, "OsMemAlloc failed..."), false;
  memcpy(grown, impl.m_pObjects, (capacity + 1) * sizeof(OsXmlDispatchObject));
  FreeVirtual(impl.m_pObjects);
  impl.m_pObjects = grown;
  impl.m_nObjectCapacity = capacity + OS_XML_DISPATCH_OBJECTS;
  return true;
}

// Binds 'object.function' values of one template; every failure is a level-64 line and 1.
class Binder {
 public:
  explicit Binder(COsXmlImpl& impl) : m_impl(impl) {}

  // Splits the value at its first dot. With an object "app" registered under class "CApp",
  // "app.OnEnter" has length 3 and is looked up as "CApp_OnEnter". An object written as an address
  // brings no class name, so its function text is looked up as it stands. A failure may come after
  // object was set, so the outputs count only with a success status.
  EOSSTS Resolve(const char* value, void** object, OsXmlCallbackFunction* function) {
    const char* dot = strchr(value, '.');
    if (!dot) FAIL("callback property must be 'object.function'...");
    const int length = static_cast<int>(dot - value);
    const char* className = nullptr;
    if (IsHex(value, length)) {
      // An address from text is taken only when it is an object the program registered.
      *object = reinterpret_cast<void*>(HexToPtrN(value, length));
      // The null test is needed besides the search: free entries hold a null object, and
      // FindByAddress would match one of them.
      if (!*object || !FindByAddress(*object)) FAIL("object <%.*s> is not a registered object...", length, value);
    } else {
      if (!m_impl.m_pObjects) FAIL("Must call DispatchAddObject first (null list)...");
      const OsXmlDispatchObject* entry = FindByName(value, length);
      if (!entry)
        FAIL(
            "could not find <%.*s> in object list. Declare objects in DispatchAddObject() before calling "
            "DispatchLoad()",
            length, value);
      *object = entry->pvObject;
      className = entry->szClassName;
    }
    if (!*object) FAIL("object <%.*s> evaluates to NULL ", length, value);
    const char* name = dot + 1;
    // Handlers are called only when found by name, never at an address read from text.
    if (IsHex(name, strlen(name)))
      FAIL("callback function <%s> is an address; handlers are found by name only...", name);
    char lookup[kLookupSize];
    if (className) {
      OsFormat(lookup, sizeof lookup, "%s_%s", className, name);
    } else {
      OsFormat(lookup, sizeof lookup, "%s", name);
    }
    *function = reinterpret_cast<OsXmlCallbackFunction>(Lookup(lookup));
    if (!*function) FAIL("callback function <%s> evaluates to NULL", lookup);
    return OS_STS_SUCCESS;
  }

  // A user value: "0x" and hex digits is that number; any other text names a handler,
  // whose address it yields (null when there is none).
  void* UserValue(const char* value) {
    if (IsHex(value, strlen(value))) return reinterpret_cast<void*>(HexToPtr(value));
    if (!strchr(value, '.')) return Lookup(value);
    void* object = nullptr;
    OsXmlCallbackFunction function = nullptr;
    // Only the function is kept, though the object must resolve as well. On failure Resolve has
    // written the log line and the value becomes null.
    return Resolve(value, &object, &function) == OS_STS_SUCCESS ? reinterpret_cast<void*>(function) : nullptr;
  }

 private:
  const OsXmlDispatchObject* FindByName(const char* text, int length) const {
    // Entries are tried in table order, so of two objects with the same name the one registered
    // first is used. Free entries are passed over before their name is read.
    for (int i = 0; i <= m_impl.m_nObjectCapacity; ++i) {
      const OsXmlDispatchObject& entry = m_impl.m_pObjects[i];
      if (entry.pvObject && strncmp(entry.szObjectName, text, length) == 0) return &entry;
    }
    return nullptr;
  }

  bool FindByAddress(const void* object) const {
    // An object given as an address can be looked up before anything was registered; testing the
    // table in the loop condition turns that into a plain miss.
    for (int i = 0; m_impl.m_pObjects && i <= m_impl.m_nObjectCapacity; ++i) {
      if (m_impl.m_pObjects[i].pvObject == object) return true;
    }
    return false;
  }

  // Handlers come from the process registry whatever the module; the file unit's
  // stand-in for "its own library" names none here, as it never did.
  void* Lookup(const char* name) {
    if (m_impl.m_pvModule == reinterpret_cast<void*>(static_cast<intptr_t>(-1))) {
      return OS_LOG_AT("os_cosfile.cpp", 1, "Must open a library first..."), nullptr;
    }
    return OsFileHandlerLookup(OS_FILEPROC_XMLHANDLER, name);
  }

  COsXmlImpl& m_impl;
};

// Resolves the four handler kinds and the user value of the template's current element
// into record; unknown and unordered fall back to the parent's record.
EOSSTS BindElement(Binder& binder, COsXml& tmpl, OsXmlCallbacks* record, const OsXmlCallbacks* parent) {
  char value[kPropertySize];
  struct Kind {
    const char* name;
    void** object;
    OsXmlCallbackFunction* function;
    void* const* parentObject;  // null: not inherited
    const OsXmlCallbackFunction* parentFunction;
  };
  // Each row ties an attribute to the slots it fills. Enter and exit carry no parent pointers, so
  // they are bound only on the element that names them; the root has no parent to inherit from.
  const Kind kinds[] = {
      {"enter", &record->pvObjectEnter, &record->osxmlcallbackfunctionEnter, nullptr, nullptr},
      {"exit", &record->pvObjectExit, &record->osxmlcallbackfunctionExit, nullptr, nullptr},
      {"unknown", &record->pvObjectUnknown, &record->osxmlcallbackfunctionUnknown,
       parent ? &parent->pvObjectUnknown : nullptr, parent ? &parent->osxmlcallbackfunctionUnknown : nullptr},
      {"unordered", &record->pvObjectUnordered, &record->osxmlcallbackfunctionUnordered,
       parent ? &parent->pvObjectUnordered : nullptr, parent ? &parent->osxmlcallbackfunctionUnordered : nullptr},
  };
  // Elements arrive in pre-order, so the parent's record is already complete, with whatever it
  // inherited itself. An unknown handler on the root thus passes down from level to level until an
  // element names its own.
  for (const Kind& kind : kinds) {
    if (tmpl.NodeGetProperty(kind.name, value, sizeof value) == OS_STS_SUCCESS) {
      const EOSSTS status = binder.Resolve(value, kind.object, kind.function);
      if (status != OS_STS_SUCCESS) return status;
    } else if (kind.parentObject) {
      *kind.object = *kind.parentObject;
      *kind.function = *kind.parentFunction;
    }
  }
  // Unlike the four handler kinds, a user value that resolves to nothing does not fail the load;
  // pvNameArg is then null.
  if (tmpl.NodeGetProperty("user", value, sizeof value) == OS_STS_SUCCESS) record->pvNameArg = binder.UserValue(value);
  return OS_STS_SUCCESS;
}

// Visits the template's elements in pre-order from its root (not the root's siblings),
// giving the i-th element record i of the n + 1 records.
EOSSTS BindTemplate(COsXmlImpl& impl, COsXml& tmpl, int count, int* visited) {
  COsXmlImpl& t = *ImplOf(&tmpl);
  Binder binder(impl);
  // The count includes attributes, so elements alone cannot use up count + 1 records. The bound
  // protects the array, while the walk itself ends at level 0 further down.
  while (*visited <= count) {
    OsXmlAtom* element = t.m_apNodes[t.m_lCurrentNode];
    element->pCallbacks = &impl.m_pCallbacks[(*visited)++];
    // Pushing before stepping to a child leaves the enclosing element one level down the stack,
    // where NodeGetParentAtom finds it. For the root the result is null.
    const OsXmlAtom* parent = t.NodeGetParentAtom();
    const EOSSTS status = BindElement(binder, tmpl, element->pCallbacks, parent ? parent->pCallbacks : nullptr);
    if (status != OS_STS_SUCCESS) return status;
    (void)tmpl.NodePush();
    if (tmpl.NodeChild() == OS_STS_SUCCESS) continue;
    (void)tmpl.NodePop();
    for (;;) {
      // Back at the bottom level the root's subtree is done. Testing this before NodeNext is what
      // keeps the root's siblings out.
      if (t.m_lCurrentNode == 0) return OS_STS_SUCCESS;
      if (tmpl.NodeNext() == OS_STS_SUCCESS) break;
      (void)tmpl.NodePop();
    }
  }
  return OS_STS_SUCCESS;
}

}  // namespace

void COsXmlImpl::DispatchRelease() {
  FreeVirtual(m_pCallbacks);
  m_pCallbacks = nullptr;
  // The document's atoms have a pCallbacks field too, and after the release above it must not keep
  // pointing into the record array.
  for (int i = 0; m_pAtoms && i < m_lAtomsInUse; ++i) m_pAtoms[i].pCallbacks = nullptr;
  OsDeleteTraced(OS_XML_SOURCE, __LINE__, m_posxmlTemplate);
  FreeVirtual(m_pObjects);
  m_pObjects = nullptr;
  m_nObjectCapacity = 0;
}

EOSSTS COsXml::DispatchAddObject(const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_szObjectName || !*a_szObjectName) return OS_XML_LOG(64, "a_szObjectName is null or empty..."), OS_STS_FAIL;
  if (!a_szClassName || !*a_szClassName) return OS_XML_LOG(64, "a_szClassName is null or empty..."), OS_STS_FAIL;
  if (!a_pvDispatchObj) return OS_XML_LOG(64, "a_pvDispatchObj is null..."), OS_STS_FAIL;
  COsXmlImpl& impl = *m_posxmlimpl;
  // The table is created by the first registration, with one entry more than its capacity, because
  // the searches in Binder also look at the index equal to the capacity.
  if (!impl.m_pObjects) {
    impl.m_pObjects =
        static_cast<OsXmlDispatchObject*>(AllocVirtual((OS_XML_DISPATCH_OBJECTS + 1) * sizeof(OsXmlDispatchObject)));
    if (!impl.m_pObjects) return OS_XML_LOG(64, "OsMemAlloc failed..."), OS_STS_FAIL;
    impl.m_nObjectCapacity = OS_XML_DISPATCH_OBJECTS;
  }
  OsXmlDispatchObject* entry = FreeEntry(impl);
  if (!entry) {
    if (!GrowObjects(impl)) return OS_STS_FAIL;
    // Growing moved the table to another block, so the search has to start again there.
    entry = FreeEntry(impl);
    if (!entry) return OS_XML_LOG(64, "xml>>> DispatchAddObject failed..."), OS_STS_FAIL;
  }
  *entry = {a_szObjectName, a_szClassName, a_pvDispatchObj};
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::DispatchLoad(const char* a_szTemplate) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_szTemplate) return OS_XML_LOG(64, "a_szTemplate is null..."), OS_STS_FAIL;
  // The length is cut off one character past the document limit, as in COsXml::DocumentLoad, so an
  // oversized template is not scanned to its end.
  return DispatchLoad(a_szTemplate, static_cast<long>(strnlen(a_szTemplate, OS_XML_MAX_DOCUMENT + 1)),
                      OsCfgModuleHandle());
}

EOSSTS COsXml::DispatchLoad(const char* a_szTemplate, long a_lTemplateLength) {
  return DispatchLoad(a_szTemplate, a_lTemplateLength, OsCfgModuleHandle());
}

EOSSTS COsXml::DispatchLoad(const char* a_szTemplate, void* a_pvModule) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_szTemplate) return OS_XML_LOG(64, "a_szTemplate is null..."), OS_STS_FAIL;
  // The module is handed on as given: a null here does not select the program's own, which only
  // the overloads without this parameter do.
  return DispatchLoad(a_szTemplate, static_cast<long>(strnlen(a_szTemplate, OS_XML_MAX_DOCUMENT + 1)), a_pvModule);
}

EOSSTS COsXml::DispatchLoad(const char* a_szTemplate, long a_lTemplateLength, void* a_pvModule) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!a_szTemplate) return OS_XML_LOG(64, "a_szTemplate is NULL..."), OS_STS_FAIL;
  COsXmlImpl& impl = *m_posxmlimpl;
  // The running walk reads the template and its handler records.
  if (impl.RefuseWhileDispatching("DispatchLoad")) return OS_STS_FAIL;
  // The template reader is kept and reused by later loads. It receives m_nTemplateGrowth only when
  // it is created, so SetTemplateGrowth has to come before the first DispatchLoad to have an
  // effect on it.
  if (!impl.m_posxmlTemplate) {
    impl.m_posxmlTemplate = OsNewTraced<COsXml>(OS_XML_SOURCE, __LINE__, "COsXml");
    if (!impl.m_posxmlTemplate) return OS_XML_LOG(64, "new failed..."), OS_STS_FAIL;
    impl.m_posxmlTemplate->SetGrowth(impl.m_nTemplateGrowth);
  }
  COsXml& tmpl = *impl.m_posxmlTemplate;
  // Stored before binding starts, because Binder::Lookup consults it for each handler name.
  impl.m_pvModule = a_pvModule;
  if (tmpl.DocumentLoad(a_szTemplate, a_lTemplateLength) != OS_STS_SUCCESS)
    return OS_XML_LOG(64, "DocumentLoad failed..."), OS_STS_FAIL;
  (void)tmpl.NodeRoot();
  // Attributes count as atoms, so this is at least the number of elements. "<r
  // enter='app.OnEnter'/>" gives 2 atoms and 3 records, of which one is used.
  const int count = tmpl.GetAtomCount();
  FreeVirtual(impl.m_pCallbacks);
  impl.m_pCallbacks = static_cast<OsXmlCallbacks*>(AllocVirtual((count + 1) * sizeof(OsXmlCallbacks)));
  if (!impl.m_pCallbacks) return OS_XML_LOG(64, "OsMemAlloc failed..."), OS_STS_FAIL;
  int visited = 0;
  const EOSSTS bound = BindTemplate(impl, tmpl, count, &visited);
  if (bound != OS_STS_SUCCESS) return bound;
  if (visited >= count) OS_XML_LOG(64, "xml>>> we overflowed our callback array...");
  (void)tmpl.NodeRoot();
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::DispatchClear() {
  IMPL_CHECK(OS_STS_FAIL);
  // The running walk still uses the template reader and the handler records.
  if (m_posxmlimpl->RefuseWhileDispatching("DispatchClear")) return OS_STS_FAIL;
  // Only dispatch data goes: the document and its cursor stay. The object table goes with it, so
  // objects must be registered again before a template that names them is loaded.
  m_posxmlimpl->DispatchRelease();
  return OS_STS_SUCCESS;
}
