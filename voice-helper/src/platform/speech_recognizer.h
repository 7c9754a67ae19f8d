#pragma once
// The platform's speech recognizer: which locales it supports and, per
// locale, whether a recognizer can be made and what it reports of itself.

#include <optional>
#include <string>
#include <vector>

#include "text/locale.h"

namespace zintu::voice::platform {

struct RecognizerInfo {
  bool on_device = false;  // recognises without a server
  bool available = false;  // usable now
};

class RecognizerSeam {
 public:
  virtual ~RecognizerSeam() = default;
  //! The supported locales' identifiers, as the platform lists them.
  virtual std::vector<std::string> supported_locales() = 0;
  //! A recognizer for `locale`, or nothing when the platform makes none.
  virtual std::optional<RecognizerInfo> recognizer(const text::Locale& locale) = 0;
};

//! The pocketsphinx models installed under one folder: a model "en-us" is the
//! folder "en-us" holding its acoustic model "en-us/" (with "mdef"), its
//! language model "en-us.lm.bin" and its dictionary "cmudict-en-us.dict".
//! Each model recognises its locale on the device and is always available.
class PocketsphinxModels final : public RecognizerSeam {
 public:
  static constexpr std::string_view kDefaultRoot = "/usr/share/pocketsphinx/model";

  struct Model {
    text::Locale locale;
    std::string acoustic_model;  // folder
    std::string language_model;  // file
    std::string dictionary;      // file
  };

  explicit PocketsphinxModels(std::string root = std::string(kDefaultRoot)) : root_(std::move(root)) {}

  std::vector<std::string> supported_locales() override;
  std::optional<RecognizerInfo> recognizer(const text::Locale& locale) override;

  //! The installed models, read afresh.
  std::vector<Model> models() const;
  //! The model of `locale`, if one is installed.
  std::optional<Model> model_for(const text::Locale& locale) const;

 private:
  const std::string root_;
};

}  // namespace zintu::voice::platform
