// Classes from XML templates: the template reader, record layout and defaults.
#include "core_state.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace tvh {

// Holds one parsed template for the class builder and counts its references, starting at one;
// newSXmlDoc enters each new reader in core().sxmls, Release takes it out again at zero, and
// asSXmlDoc uses that set to tell a live reader from any other pointer.
class SXmlDoc : public ClassOfXRQSXMLInterface {
  public:
    pugi::xml_document doc;
    bool loaded = false;
    std::string loadError;
    VS_ULONG refs = 1;

    // The document and loaded are reset before anything else, so a failed or NULL load never
    // leaves an earlier template readable; loadError then keeps the reason for createClassFromXml
    // to report, with pugixml's description and the byte offset of the fault.
    VS_BOOL LoadFromBuf(const VS_CHAR *Text, VS_UWORD) override {
        doc.reset();
        loaded = false;
        if (!Text) {
            loadError = "no template text";
            return VS_FALSE;
        }
        pugi::xml_parse_result r = doc.load_string(Text, pugi::parse_default | pugi::parse_declaration);
        if (!r) {
            loadError = std::string("malformed template: ") + r.description() + " at offset " +
                        std::to_string(static_cast<long long>(r.offset));
            doc.reset();
            return VS_FALSE;
        }
        loaded = true;
        loadError.clear();
        return VS_TRUE;
    }
    VS_ULONG AddRef() override { return ++refs; }
    // The reader leaves the registry before it is deleted, so asSXmlDoc can no longer answer the
    // freed address.
    VS_ULONG Release() override {
        VS_ULONG left = --refs;
        if (left == 0) {
            core().sxmls.erase(this);
            delete this;
        }
        return left;
    }
    ~SXmlDoc() override {}
};

ClassOfXRQSXMLInterface *newSXmlDoc() {
    auto *d = new SXmlDoc();
    core().sxmls.insert(d);
    return d;
}

// static_cast checks nothing, so membership in the registry is the real test: a released or
// unknown pointer gives nullptr.
SXmlDoc *asSXmlDoc(ClassOfXRQSXMLInterface *p) {
    auto *d = static_cast<SXmlDoc *>(p);
    return core().sxmls.count(d) ? d : nullptr;
}

// Deletes every reader whatever its count, working on a copy after the registry is cleared, so
// afterwards asSXmlDoc answers nullptr for any of them.
void releaseAllSXml() {
    auto docs = core().sxmls;
    core().sxmls.clear();
    for (SXmlDoc *d : docs) delete d;
}

// ---------------------------------------------------------------------------
// Layout (natural x86-64 C alignment; a derived record embeds its parent's)
// ---------------------------------------------------------------------------
static bool kindOf(const std::string &type, bool hasClass, AttrKind *kind, int *size, int *align) {
    // Matches the exact type text (the caller trims it); "void *" becomes a queue only when the
    // template gave a Class, else a plain pointer. Unknown text returns false and leaves the
    // outputs unset.
    if (type == "VS_INT32") *kind = AttrKind::Int32, *size = 4, *align = 4;
    else if (type == "VS_BOOL") *kind = AttrKind::Bool, *size = 1, *align = 1;
    else if (type == "VS_UUID") *kind = AttrKind::Uuid, *size = 16, *align = 4;
    else if (type == "VS_VSTRING") *kind = AttrKind::VString, *size = 8, *align = 8;
    else if (type == "VS_INT64") *kind = AttrKind::Int64, *size = 8, *align = 8;
    else if (type == "VS_ULONG") *kind = AttrKind::ULong, *size = 4, *align = 4;
    else if (type == "void *" || type == "void*") *kind = hasClass ? AttrKind::Queue : AttrKind::Pointer, *size = 8, *align = 8;
    else return false;
    return true;
}

static std::string trimmed(const std::string &s) {
    // Text that is all whitespace gives an empty string.
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Whole-text decimal integer; anything else reads as 0.
static long long parseInteger(const std::string &text, bool isUnsigned) {
    std::string t = trimmed(text);
    if (t.empty()) return 0;
    errno = 0;
    char *end = nullptr;
    // A leading '-' sends even an unsigned field through strtoll. Overflow (errno) or trailing
    // text gives 0: " 42 " reads 42, "12abc" reads 0.
    long long v = isUnsigned && t[0] != '-' ? (long long)std::strtoull(t.c_str(), &end, 10)
                                            : std::strtoll(t.c_str(), &end, 10);
    if (errno || !end || *end) return 0;
    return v;
}

static void writeDefault(uint8_t *rec, const AttrDef &a) {
    if (!a.hasDefault) return;
    uint8_t *f = rec + a.offset;
    switch (a.kind) {
    case AttrKind::Int32: {
        // A value past 32 bits is narrowed by the cast, not refused.
        VS_INT32 v = VS_INT32(parseInteger(a.defaultText, false));
        std::memcpy(f, &v, 4);
        break;
    }
    case AttrKind::ULong: {
        VS_ULONG v = VS_ULONG(parseInteger(a.defaultText, true));
        std::memcpy(f, &v, 4);
        break;
    }
    case AttrKind::Int64: {
        VS_INT64 v = VS_INT64(parseInteger(a.defaultText, false));
        std::memcpy(f, &v, 8);
        break;
    }
    // "true" and "false" match in any case; other text counts as an integer, so "yes" reads 0 and
    // gives FALSE.
    case AttrKind::Bool: {
        std::string t = trimmed(a.defaultText);
        VS_BOOL v = VS_FALSE;
        if (strcasecmp(t.c_str(), "true") == 0) v = VS_TRUE;
        else if (strcasecmp(t.c_str(), "false") == 0) v = VS_FALSE;
        else v = parseInteger(t, false) != 0 ? VS_TRUE : VS_FALSE;
        *f = v;
        break;
    }
    case AttrKind::Uuid: {
        VS_UUID u{};
        // A default that does not parse as a UUID leaves the field zeroed.
        if (!parseUuid(trimmed(a.defaultText).c_str(), &u)) u = VS_UUID{};
        std::memcpy(f, &u, 16);
        break;
    }
    default: // texts are copied per record; pointers and queues start NULL
        break;
    }
}

// A derived layout starts from a copy of its parent's attributes, alignment and size, so the
// parent's record is a prefix of the child's. The parent's names are entered first, so a child
// cannot define one of them again.
std::unique_ptr<ClassLayout> buildLayout(const ClassLayout *parent, const std::vector<TemplateAttr> &attrs,
                                         std::string *why) {
    auto L = std::make_unique<ClassLayout>();
    size_t off = 0;
    std::unordered_set<std::string> names;
    if (parent) {
        L->attrs = parent->attrs;
        L->align = parent->align;
        off = parent->recordSize;
        for (const AttrDef &a : parent->attrs) names.insert(a.name);
    }
    for (const TemplateAttr &t : attrs) {
        AttrDef a;
        int size = 0, align = 1;
        if (!kindOf(trimmed(t.type), t.hasClass, &a.kind, &size, &align)) {
            *why = "attribute " + t.name + " has unknown type \"" + t.type + "\"";
            return nullptr;
        }
        if (!names.insert(t.name).second) {
            *why = "attribute " + t.name + " is defined twice";
            return nullptr;
        }
        if (L->attrs.size() >= VS_INVALID_ATTRIBUTEINDEX) {
            *why = "too many attributes";
            return nullptr;
        }
        // Rounds up to the field's alignment: a VS_BOOL at 0 leaves off at 1, so a following
        // VS_INT32 lands at 4 and off ends at 8.
        off = (off + size_t(align) - 1) / size_t(align) * size_t(align);
        a.name = t.name;
        a.offset = int(off);
        a.size = size;
        a.index = OBJECTATTRIBUTEINDEX(L->attrs.size());
        a.defaultText = t.defaultText;
        a.hasDefault = t.hasDefault;
        a.syncFlag = t.syncFlag;
        a.queueClass = t.queueClass;
        off += size_t(size);
        L->align = std::max(L->align, size_t(align));
        L->attrs.push_back(a);
    }
    // The lookup tables are built only after L->attrs is complete: byName holds string_views into
    // the names, which a later push_back could move.
    for (size_t i = 0; i < L->attrs.size(); ++i) {
        const AttrDef &a = L->attrs[i];
        L->byName.emplace(std::string_view(a.name), i);
        if (a.kind == AttrKind::VString) L->texts.push_back(i);
        if (a.kind != AttrKind::Queue) continue;
        L->queues.push_back(i);
        // Pointer-sized fields are 8-aligned, so offset / 8 is exact; words that hold no queue
        // keep VS_INVALID_ATTRIBUTEINDEX.
        size_t word = size_t(a.offset) / 8;
        if (L->queueAtWord.size() <= word) L->queueAtWord.resize(word + 1, VS_INVALID_ATTRIBUTEINDEX);
        L->queueAtWord[word] = a.index;
    }
    // The record size is a multiple of the largest alignment: a VS_INT32 then a VS_BOOL ends at 5
    // and rounds to 8.
    L->recordSize = (off + L->align - 1) / L->align * L->align;
    L->defaults.assign(L->recordSize, 0);
    // The parent's defaults are copied as they are, so only the attributes this class adds have
    // their default text parsed.
    if (parent) std::memcpy(L->defaults.data(), parent->defaults.data(), parent->defaults.size());
    for (size_t i = parent ? parent->attrs.size() : 0; i < L->attrs.size(); ++i)
        writeDefault(L->defaults.data(), L->attrs[i]);
    // A class with no parent is layer 1; each derived class is one more than its parent.
    L->layer = parent ? parent->layer + 1 : 1;
    return L;
}

static void fail(const std::string &text) {
    reportException(("XmlToObjectEx: " + text).c_str());
}

// The class is the first element inside <object>. A classId argument overrides the template's own
// ID; an ID that is zero or already in use, a name already registered, or an unknown parent fails
// the whole class through an XmlToObjectEx report.
HostObject *createClassFromXml(SXmlDoc *doc, HostObject *rootItem, const VS_UUID *classId,
                               VS_SYSEVENTPTR handler) {
    if (!doc) {
        fail("no template reader");
        return nullptr;
    }
    if (!doc->loaded) {
        fail(doc->loadError.empty() ? "no template loaded" : doc->loadError);
        return nullptr;
    }
    pugi::xml_node root = doc->doc.child("object");
    if (!root) {
        fail("template has no <object> root element");
        return nullptr;
    }
    pugi::xml_node cls = root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
    if (!cls) {
        fail("template names no class");
        return nullptr;
    }
    std::string name = cls.name();
    VS_UUID id{};
    if (classId) {
        id = *classId;
    } else if (!parseUuid(cls.attribute("ID").value(), &id)) {
        fail("class " + name + " has no valid ID");
        return nullptr;
    }
    static const VS_UUID zero{};
    if (std::memcmp(&id, &zero, sizeof id) == 0) {
        fail("class " + name + " has an all-zero ID");
        return nullptr;
    }
    if (lookupById(&id)) {
        char t[37];
        formatUuid(&id, t);
        fail("class " + name + ": ID " + t + " is already in use");
        return nullptr;
    }
    if (findClassByName(name.c_str())) {
        fail("class " + name + " is already registered");
        return nullptr;
    }
    HostObject *parent = nullptr;
    pugi::xml_attribute pc = cls.attribute("Class");
    std::string parentName = pc ? trimmed(pc.value()) : std::string();
    if (!parentName.empty()) {
        parent = findClassByName(parentName.c_str());
        if (!parent) {
            fail("class " + name + ": unknown parent class " + parentName);
            return nullptr;
        }
    }
    std::vector<TemplateAttr> attrs;
    std::vector<std::pair<std::string, std::string>> functions;
    // Only "attribute" and "function" sections are read; any other element is skipped. An
    // attribute without Type fails the class, and SyncFlag counts only when it is exactly "1".
    for (pugi::xml_node sect : cls.children()) {
        if (sect.type() != pugi::node_element) continue;
        std::string sn = sect.name();
        if (sn == "attribute") {
            for (pugi::xml_node f : sect.children()) {
                if (f.type() != pugi::node_element) continue;
                TemplateAttr t;
                t.name = f.name();
                pugi::xml_attribute ty = f.attribute("Type");
                if (!ty) {
                    fail("class " + name + ": attribute " + t.name + " has no Type");
                    return nullptr;
                }
                t.type = ty.value();
                if (pugi::xml_attribute d = f.attribute("Default")) t.hasDefault = true, t.defaultText = d.value();
                if (pugi::xml_attribute c = f.attribute("Class")) t.hasClass = true, t.queueClass = c.value();
                t.syncFlag = std::string(f.attribute("SyncFlag").value()) == "1";
                attrs.push_back(t);
            }
        } else if (sn == "function") {
            for (pugi::xml_node f : sect.children()) {
                if (f.type() != pugi::node_element) continue;
                // A function without Desc gets an empty description, since pugixml gives "" for a
                // missing attribute.
                functions.emplace_back(f.name(), f.attribute("Desc").value());
            }
        }
    }
    std::string why;
    auto layout = buildLayout(parent ? parent->ownLayout() : nullptr, attrs, &why);
    if (!layout) {
        fail("class " + name + ": " + why);
        return nullptr;
    }
    // The handler is set on the layout while it is still owned here, before it is moved into the
    // class object.
    layout->handler = handler;
    return createClassObject(name, id, parent, rootItem, std::move(layout), functions);
}

} // namespace tvh
