/*
 * Turns the text of an update feed into items and picks the one to offer. ParseAppcast walks the
 * XML once, filling one open item from its child elements and storing it when it closes, even if
 * facts are missing. SelectUpdate judges the items afterwards, so an entry with an unusable
 * version, system, URL or length is passed over without hiding the rest.
 */
#include "Platform/Update/AppcastFeed.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include "Platform/Http/HttpsUrl.h"

namespace Platform::Update {
namespace {

constexpr char16_t kNamespace[] = u"urn:pondrell:update";

// Matches by namespace URI, not by prefix, so a feed may bind any prefix to it.
bool IsOurs(const QXmlStreamReader& reader, QStringView name) {
    return reader.namespaceUri() == QStringView(kNamespace) && reader.name() == name;
}

// The text must begin with a digit, so a leading sign or space gives nothing even where
// toULongLong would take it. ReadEnclosure turns nothing into 0, which SelectUpdate passes over.
std::optional<std::uint64_t> ParseLength(const QString& text) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (!ok || text.isEmpty() || !text.front().isDigit()) return std::nullopt;
    return value;
}

void ReadEnclosure(const QXmlStreamReader& reader, AppcastItem& item) {
    const QXmlStreamAttributes attributes = reader.attributes();
    item.url = attributes.value(QStringLiteral("url")).toString().toStdString();
    item.length = ParseLength(attributes.value(QStringLiteral("length")).toString()).value_or(0);
    item.signature = attributes.value(QString::fromUtf16(kNamespace), QStringLiteral("edSignature")).toString().toStdString();
}

}  // namespace

std::optional<std::vector<AppcastItem>> ParseAppcast(std::string_view xml) {
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    std::vector<AppcastItem> items;
    bool rss = false;
    bool channel = false;
    // rss is depth 1, channel 2, item 3 and an item's facts 4; deeper elements are counted but not
    // read.
    int depth = 0;
    std::optional<AppcastItem> item;
    int itemDepth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::DTD:
                return std::nullopt;
            case QXmlStreamReader::StartElement:
                ++depth;
                if (depth == 1) {
                    rss = reader.name() == u"rss" && reader.namespaceUri().isEmpty() &&
                          reader.attributes().value(QStringLiteral("version")) == u"2.0";
                    if (!rss) return std::nullopt;
                } else if (depth == 2 && reader.name() == u"channel") {
                    channel = true;
                } else if (depth == 3 && channel && reader.name() == u"item" && reader.namespaceUri().isEmpty()) {
                    item.emplace();
                    itemDepth = depth;
                } else if (item && depth == itemDepth + 1) {
                    if (reader.name() == u"enclosure" && reader.namespaceUri().isEmpty()) {
                        ReadEnclosure(reader, *item);
                    } else if (IsOurs(reader, u"version")) {
                        // readElementText also consumes the end tag, so the loop gets no
                        // EndElement for this element and depth is lowered here. A child element
                        // inside the text is an error, which rejects the whole feed at the end.
                        item->versionText = reader.readElementText().trimmed().toStdString();
                        --depth;
                    } else if (IsOurs(reader, u"os")) {
                        item->os = reader.readElementText().trimmed().toStdString();
                        --depth;
                    }
                }
                break;
            case QXmlStreamReader::EndElement:
                if (item && depth == itemDepth) {
                    items.push_back(std::move(*item));
                    item.reset();
                }
                --depth;
                break;
            default:
                break;
        }
    }
    // Broken or cut-off XML also ends the loop through atEnd; the items gathered before the error
    // are dropped here.
    if (reader.hasError() || !rss || !channel) return std::nullopt;
    return items;
}

std::optional<AppcastItem> SelectUpdate(const std::vector<AppcastItem>& items, std::string_view running,
                                        std::string_view skipped) {
    const std::optional<Version> own = ParseVersion(running);
    if (!own) return std::nullopt;
    const std::optional<Version> skippedVersion = ParseVersion(skipped);
    const AppcastItem* best = nullptr;
    // The running version is the first bar to beat: with 1.4.0 running, 1.4 is no update, 1.5.0 is
    // taken, and a later 1.5 loses the tie.
    Version bestVersion = *own;
    for (const AppcastItem& candidate : items) {
        const std::optional<Version> version = ParseVersion(candidate.versionText);
        if (!version || QString::fromStdString(candidate.os).compare(u"linux", Qt::CaseInsensitive) != 0 ||
            !Http::IsHttpsUrl(candidate.url) || candidate.length == 0) {
            continue;
        }
        // Compared as versions, so a skipped 1.5 also holds back 1.5.0, while 1.6 is still
        // offered.
        if (skippedVersion && CompareVersions(*version, *skippedVersion) == 0) continue;
        if (CompareVersions(*version, bestVersion) > 0) {
            best = &candidate;
            bestVersion = *version;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace Platform::Update
