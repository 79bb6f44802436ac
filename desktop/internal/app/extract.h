// The text of document attachments for the search index: PDF, OpenDocument (text,
// spreadsheet, presentation) and Office Open XML (document, workbook, presentation).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::app {

// Bounds of the work done on one attachment.
struct ExtractLimits {
  // XML read out of a ZIP-based document, all its parts together (decompressed). A
  // document that needs more is not read: a small file can inflate without bound.
  int64_t MaxInflated = 64 << 20;
  size_t MaxText = 1 << 20;  // text given; more is cut off (the document still counts as read)
  // Time for one document, checked between pages and between chunks of XML: a document
  // that needs more is not read.
  std::chrono::milliseconds MaxTime{10'000};
};

enum class DocumentKind { None, PDF, OpenDocument, WordML, SpreadsheetML, PresentationML };

// The kind of document an attachment is, from its media type and, for the generic types
// ("application/octet-stream", "application/zip", none), from its file name's ending.
DocumentKind DocumentKindOf(std::string_view mime, std::string_view filename);

// The text of a document of `kind` held in `data`: its words in reading order, paragraphs
// on lines of their own. Nullopt when it cannot be read (damaged, encrypted, past a
// bound of `limits`).
std::optional<std::string> DocumentText(DocumentKind kind, std::string_view data,
                                        const ExtractLimits& limits = {});

}  // namespace vellumark::app
