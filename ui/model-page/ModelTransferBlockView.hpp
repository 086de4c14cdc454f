// The transfer block of the model page, updated in place: headline and detail, meta line, progress
// bar, sentence, folder, and the links row below. A progress update changes texts only.
#pragma once

#include <QWidget>

#include "ui/model-page/ModelPageSections.hpp"

namespace corvane {

class CVProgressBar;
class CVText;

class ModelTransferBlockView : public QWidget {
public:
    explicit ModelTransferBlockView(QWidget* links, QWidget* parent = nullptr);
    void setBlock(const ModelPageTransferBlock& block);
    const ModelPageTransferBlock& block() const { return block_; }

private:
    ModelPageTransferBlock block_;
    CVText* headline_ = nullptr;
    CVText* detail_ = nullptr;
    CVText* meta_ = nullptr;
    CVProgressBar* bar_ = nullptr;
    CVText* sentence_ = nullptr;
    CVText* path_ = nullptr;
};

}  // namespace corvane
