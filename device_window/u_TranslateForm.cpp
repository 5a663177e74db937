/*
 * Walks a language element tree alongside a widget tree and writes its texts into Qt properties.
 * ApplyTranslation first replaces item lists if the element has an items child, then writes each
 * attribute through SetPublished, then recurses into the child elements, each matched to a direct
 * child widget by objectName. TranslateForm is the entry point and looks up a form's entry by the
 * form's objectName.
 */
#include "u_TranslateForm.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QMetaProperty>
#include <QRadioButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>

namespace {

const QString kItems = QStringLiteral("items");

// The "item" children of an items element, in order.
QStringList ItemTexts(const TLngNode& items) {
    QStringList list;
    for (const TLngNode& e : items.children) {
        if (e.name != QLatin1String("item")) continue;
        QString value;
        // An item with no value still takes its place, so the later items keep their positions.
        list << (e.Attribute(QStringLiteral("value"), value) ? value : QStringLiteral("<Error In Lng File>"));
    }
    return list;
}

bool WriteProperty(QObject* c, const QByteArray& name, const QString& value) {
    const QMetaObject* mo = c->metaObject();
    const int i = mo->indexOfProperty(name.constData());
    // Unknown or read-only properties return false, letting SetPublished try the next name.
    if (i < 0) return false;
    const QMetaProperty mp = mo->property(i);
    if (!mp.isWritable()) return false;
    mp.write(c, QVariant(value)); // converts to the property's type where it can
    return true;
}

// A property by its own name, else by the usual Qt name for it.
void SetPublished(QObject* c, const QString& name, const QString& value) {
    if (WriteProperty(c, name.toLatin1(), value)) return;
    QString lower = name;
    // The second try lowers only the first letter, so that, for example, an attribute Enabled
    // reaches the enabled property.
    if (!lower.isEmpty()) lower[0] = lower[0].toLower();
    if (WriteProperty(c, lower.toLatin1(), value)) return;
    if (name.compare(QLatin1String("Caption"), Qt::CaseInsensitive) == 0) {
        auto* w = qobject_cast<QWidget*>(c);
        // Windows get their title; other widgets take text, and if they have no writable text,
        // title.
        if (w && w->isWindow())
            w->setWindowTitle(value);
        else if (!WriteProperty(c, "text", value))
            WriteProperty(c, "title", value);
    } else if (name.compare(QLatin1String("Hint"), Qt::CaseInsensitive) == 0) {
        WriteProperty(c, "toolTip", value);
    }
}

void SetColumnCaption(QAbstractItemView* view, int column, const QString& text) {
    if (auto* tree = qobject_cast<QTreeWidget*>(view)) {
        // Columns beyond the widget's count are skipped, not created.
        if (column < tree->columnCount()) tree->headerItem()->setText(column, text);
        return;
    }
    if (auto* table = qobject_cast<QTableWidget*>(view)) {
        if (column >= table->columnCount()) return;
        if (QTableWidgetItem* item = table->horizontalHeaderItem(column))
            item->setText(text);
        else
            table->setHorizontalHeaderItem(column, new QTableWidgetItem(text));
        return;
    }
    if (QAbstractItemModel* m = view->model())
        if (column < m->columnCount()) m->setHeaderData(column, Qt::Horizontal, text);
}

int ColumnCount(QAbstractItemView* view) {
    if (auto* tree = qobject_cast<QTreeWidget*>(view)) return tree->columnCount();
    if (auto* table = qobject_cast<QTableWidget*>(view)) return table->columnCount();
    return view->model() ? view->model()->columnCount() : 0;
}

} // namespace

void ApplyTranslation(QObject* c, const TLngNode& e) {
    if (!c) return;
    // Item lists are replaced only when the element brings one.
    if (const TLngNode* items = e.Child(kItems)) {
        if (auto* combo = qobject_cast<QComboBox*>(c)) {
            // The selection is kept by position, not by text.
            const int index = combo->currentIndex();
            combo->clear();
            combo->addItems(ItemTexts(*items));
            combo->setCurrentIndex(index);
        } else if (auto* group = qobject_cast<QGroupBox*>(c)) {
            const QStringList texts = ItemTexts(*items);
            int i = 0;
            for (QObject* o : group->children()) {
                auto* radio = qobject_cast<QRadioButton*>(o);
                if (!radio) continue;
                if (i < texts.size()) radio->setText(texts[i]);
                // Buttons beyond the list are hidden, and they are shown again when a later list
                // is long enough.
                radio->setVisible(i < texts.size());
                ++i;
            }
        } else if (auto* view = qobject_cast<QAbstractItemView*>(c)) {
            const int columns = ColumnCount(view);
            // Captions go by position over all children of items, not only the item elements, and
            // stop at the view's column count.
            for (int i = 0; i < items->children.size() && i < columns; ++i) {
                QString value;
                items->children[i].Attribute(QStringLiteral("value"), value);
                SetColumnCaption(view, i, value);
            }
        }
    }

    for (const auto& [name, value] : e.attributes)
        SetPublished(c, name, value);

    auto* w = qobject_cast<QWidget*>(c);
    if (!w) return;
    for (const TLngNode& child : e.children) {
        if (child.name == kItems) continue;
        // Only direct children are searched, and the first widget with that name wins; an element
        // that names no child widget is ignored.
        for (QObject* o : w->children()) {
            if (qobject_cast<QWidget*>(o) && o->objectName() == child.name) {
                ApplyTranslation(o, child);
                break;
            }
        }
    }
}

void TranslateForm(QWidget* form, const TLanguage& language) {
    // A form without an objectName cannot be matched to an entry, so it is left as is.
    if (!form || form->objectName().isEmpty()) return;
    if (const TLngNode* entry = language.FormEntry(form->objectName())) ApplyTranslation(form, *entry);
}
