/*
 * Holds a language document as a tree of TLngNode built from XML, and finds constant texts under
 * "const" and form entries under "forms" by element name. LoadDocument replaces the tree only
 * after the whole text parsed, so a failed load keeps the earlier document. Lookups fall back to
 * the caller's default when no document is loaded or the entry or its "text" attribute is missing.
 * Language() gives the one process-wide instance.
 */
#include "u_Language.h"

#include <QXmlStreamReader>

const TLngNode* TLngNode::Child(const QString& childName) const {
    for (const TLngNode& c : children)
        if (c.name == childName) return &c;
    return nullptr;
}

bool TLngNode::Attribute(const QString& attrName, QString& value) const {
    for (const auto& a : attributes) {
        if (a.first == attrName) {
            value = a.second;
            return true;
        }
    }
    return false;
}

namespace {
// Language documents are a few levels deep (document, forms, form, control,
// items). The tree is walked and freed recursively, so a document nested far
// deeper is refused instead of overflowing the stack.
constexpr qsizetype kMaxDepth = 256;
} // namespace

bool TLanguage::LoadDocument(const QByteArray& xml) {
    QXmlStreamReader r(xml);
    auto root = std::make_unique<TLngNode>();
    QList<TLngNode*> path;
    bool haveRoot = false;
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartElement: {
            TLngNode* node;
            // The depth is checked before descending; a second top-level element is refused.
            if (path.size() >= kMaxDepth) return false;
            if (path.isEmpty()) {
                if (haveRoot) return false;
                haveRoot = true;
                node = root.get();
            } else {
                // The pointers in path stay valid: only the innermost open node's child list
                // grows, and its earlier children are already closed and off the path.
                path.last()->children.append(TLngNode{});
                node = &path.last()->children.last();
            }
            node->name = r.name().toString();
            for (const QXmlStreamAttribute& a : r.attributes())
                node->attributes.append({a.name().toString(), a.value().toString()});
            path.append(node);
            break;
        }
        case QXmlStreamReader::EndElement:
            path.removeLast();
            break;
        default:
            break;
        }
    }
    // On any error the new tree is dropped and root_ stays as it was.
    if (r.hasError() || !haveRoot) return false;
    root_ = std::move(root);
    return true;
}

QString TLanguage::GetConst(const QString& key, const QString& defaultText) const {
    if (!root_) return defaultText;
    const TLngNode* consts = root_->Child(QStringLiteral("const"));
    if (!consts) return defaultText;
    const TLngNode* entry = consts->Child(key);
    QString text;
    if (entry && entry->Attribute(QStringLiteral("text"), text)) return text;
    return defaultText;
}

const TLngNode* TLanguage::FormEntry(const QString& formName) const {
    if (!root_) return nullptr;
    const TLngNode* forms = root_->Child(QStringLiteral("forms"));
    return forms ? forms->Child(formName) : nullptr;
}

TLanguage& Language() {
    static TLanguage language;
    return language;
}
