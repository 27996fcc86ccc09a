/*
 * Declares the constraint interface that hands out a mandatory and an optional (key, value) list,
 * the key and value strings the session reads, the FindConstraint lookup and FakeConstraints, an
 * in-memory implementation filled by AddMandatory and AddOptional. Lists keep insertion order and
 * allow repeated keys, and FindConstraint reads only the first occurrence of a key in each.
 */
#pragma once
// Media constraints: mandatory and optional (key, value) lists.
#include <string>
#include <vector>

namespace webrtc {

class MediaConstraintsInterface {
 public:
  struct Constraint {
    Constraint() = default;
    Constraint(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    std::string key;
    std::string value;
  };
  using Constraints = std::vector<Constraint>;

  static constexpr char kValueTrue[] = "true";
  static constexpr char kValueFalse[] = "false";
  static constexpr char kOfferToReceiveAudio[] = "OfferToReceiveAudio";
  static constexpr char kOfferToReceiveVideo[] = "OfferToReceiveVideo";
  static constexpr char kEnableDtlsSrtp[] = "DtlsSrtpKeyAgreement";

  // Returned by reference, so the list is read in place without a copy.
  virtual const Constraints& GetMandatory() const = 0;
  virtual const Constraints& GetOptional() const = 0;

 protected:
  // Protected, so an object cannot be deleted through an interface pointer.
  virtual ~MediaConstraintsInterface() = default;
};

// Finds key in the mandatory list, then in the optional list. With
// mandatoryCount, counts the mandatory constraints that were found.
bool FindConstraint(const MediaConstraintsInterface* constraints, const std::string& key, bool* value,
                    size_t* mandatoryCount);

class FakeConstraints : public MediaConstraintsInterface {
 public:
  FakeConstraints() = default;
  ~FakeConstraints() override = default;
  // The reference stays usable only until the next AddMandatory, which may reallocate the vector.
  const Constraints& GetMandatory() const override { return mandatory_; }
  const Constraints& GetOptional() const override { return optional_; }
  // Keys are not merged: adding the same key twice keeps both entries, and lookups see only the
  // first.
  void AddMandatory(const std::string& key, const std::string& value) { mandatory_.emplace_back(key, value); }
  void AddOptional(const std::string& key, const std::string& value) { optional_.emplace_back(key, value); }

 private:
  Constraints mandatory_;
  Constraints optional_;
};

}  // namespace webrtc
