// The streaming decoder's scalars: strings (escapes, UTF-8 repair), numbers and literals, as the
// parser meets them piece by piece.
#include "tool/json_stream_parser.h"

namespace tool {

using Parser = json_stream_internal::StreamParser;

// Takes decoded bytes of the text or key being read; a null text_ means no field wants them. A key
// that would pass kMaxKeyBytes (4090 bytes held and 7 more) is marked too long, and clearing text_
// drops the rest of it.
void Parser::Append(const char* data, size_t size) {
  if (text_ == nullptr) return;
  if (key_ && text_->size() + size > kMaxKeyBytes) {
    key_too_long_ = true;
    text_ = nullptr;
    return;
  }
  text_->append(data, size);
}

void Parser::EscapedUnit(unsigned unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_surrogate_ >= 0) {
    if (low) {
      std::string code;
      AppendCodePoint(code, 0x10000 + ((static_cast<unsigned>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00));
      Append(code.data(), code.size());
      high_surrogate_ = -1;
      return;
    }
    // The waiting half has no partner. The present unit is still handled below, so a second high
    // surrogate starts waiting in its turn.
    Replacement();
    ++lone_surrogates_;
    ++refused_;
    high_surrogate_ = -1;
  }
  if (high) {
    high_surrogate_ = static_cast<int>(unit);
  } else if (low) {
    Replacement();
    ++lone_surrogates_;
    ++refused_;
  } else {
    std::string code;
    AppendCodePoint(code, unit);
    Append(code.data(), code.size());
  }
}

// An open UTF-8 sequence never coincides with an escape or a waiting surrogate, but the latter two
// can: the surrogate waits while the next escape is spelled out.
bool Parser::PendingByte(size_t i) {
  const char c = p_[i];
  const auto byte = static_cast<unsigned char>(c);
  if (utf8_have_ > 0) {
    if (byte >= utf8_low_ && byte <= utf8_high_) {
      utf8_[utf8_have_++] = byte;
      // Only the second byte can have a narrower range, set by the lead; later ones take 80 to BF.
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (utf8_have_ == utf8_need_) {
        Append(reinterpret_cast<const char*>(utf8_), utf8_need_);
        utf8_have_ = 0;
      }
      return true;
    }
    // The sequence breaks off: its lead and each continuation byte so far stand alone.
    for (size_t k = 0; k < utf8_have_; ++k) Replacement();
    // E2 82 followed by "A" counts two bad bytes, just as String counts them when the piece holds
    // the sequence whole; "A" is then read again.
    bad_bytes_ += utf8_have_;
    refused_ += utf8_have_;
    utf8_have_ = 0;
    return false;
  }
  if (escape_ == 1) {
    if (c == 'u') {
      escape_ = 2;
      unit_ = 0;
      return true;
    }
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      default:
        Unexpected(i);
        return true;
    }
    // The replacement goes in before the escaped character, to keep the text's order.
    if (high_surrogate_ >= 0) {
      Replacement();
      ++lone_surrogates_;
      ++refused_;
      high_surrogate_ = -1;
    }
    Append(&plain, 1);
    escape_ = 0;
    return true;
  }
  if (escape_ >= 2) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      Unexpected(i);
      return true;
    }
    unit_ = unit_ * 16 + static_cast<unsigned>(digit);
    // escape_ runs from 2 to 5 over the four digits, so reaching 6 means the unit is complete.
    if (++escape_ == 6) {
      escape_ = 0;
      EscapedUnit(unit_);
    }
    return true;
  }
  // A high surrogate waits: only a \u escape right after it may be its partner.
  if (c == '\\') {
    escape_ = 1;
    return true;
  }
  Replacement();
  ++lone_surrogates_;
  ++refused_;
  high_surrogate_ = -1;
  return false;
}

// Can stop at any byte of a text and go on in the next piece, because everything half read is kept
// in members. Returns the index after the closing quote, or n_ when the piece ends or the text
// fails.
size_t Parser::String(size_t i) {
  size_t run = i;  // p_[run, i) is plain text not yet appended
  const std::string_view piece(p_, n_);
  while (i < n_) {
    if (utf8_have_ > 0 || escape_ != 0 || high_surrogate_ >= 0) {
      Append(p_ + run, i - run);
      if (PendingByte(i)) ++i;
      if (state_ == State::kFailed) return n_;
      run = i;
      continue;
    }
    i = PlainRunEnd(p_, i, n_);
    if (i == n_) break;
    const auto byte = static_cast<unsigned char>(p_[i]);
    if (byte == '"') {
      Append(p_ + run, i - run);
      return EndString(i);
    }
    if (byte == '\\') {
      Append(p_ + run, i - run);
      escape_ = 1;
      run = ++i;
      continue;
    }
    if (byte < 0x20) return Unexpected(i);
    unsigned char low = 0, high = 0;
    const size_t length = LeadLength(byte, low, high);
    // Only a sequence that fits in the piece can be checked at once; a valid one needs no append
    // of its own.
    if (length > 0 && i + length <= n_) {
      if (Utf8SequenceLength(piece, i) == length) {
        i += length;  // stays in the run
        continue;
      }
    } else if (length > 0) {  // the piece ends inside the sequence
      // For E2 82 | AC the lead is stored here, and PendingByte takes 82 from this piece and AC
      // from the next.
      Append(p_ + run, i - run);
      utf8_[0] = byte;
      utf8_have_ = 1;
      utf8_need_ = length;
      utf8_low_ = low;
      utf8_high_ = high;
      run = ++i;
      continue;
    }
    Append(p_ + run, i - run);
    Replacement();
    ++bad_bytes_;
    ++refused_;
    run = ++i;
  }
  // The run points into the piece, so it is copied before the piece is left.
  Append(p_ + run, i - run);
  return n_;
}

// Nothing is pending here: PendingByte replaces an unfinished sequence or lone surrogate before
// the quote is read as the end.
size_t Parser::EndString(size_t i) {
  text_ = nullptr;
  if (key_) {
    state_ = State::kColon;
  } else {
    EndScalar(Position(i));
  }
  return i + 1;
}

size_t Parser::StartNumber(size_t i) {
  size_t end = i + 1;
  while (end < n_ && IsNumberByte(p_[end])) ++end;
  // Only a following byte proves that a number is over: "12" at the end of a piece may become
  // "123", so it is kept in number_.
  if (end < n_) {
    ApplyNumber(std::string_view(p_ + i, end - i), Position(end - 1));
    return end;
  }
  number_.assign(p_ + i, end - i);
  state_ = State::kNumber;
  return end;
}

size_t Parser::ContinueNumber(size_t i) {
  size_t end = i;
  while (end < n_ && IsNumberByte(p_[end])) ++end;
  number_.append(p_ + i, end - i);
  if (end == n_) return end;
  // If the new piece begins with ",", end is 0 and the number's last byte is at base_ - 1, in the
  // piece before.
  ApplyNumber(number_, Position(end) - 1);
  number_.clear();
  return end;
}

// The token's start is derived from its last byte: 5 bytes ending at 14 began at 14 + 1 - 5 = 10.
// The counts are taken before the slot is looked at, so dropped values count too.
void Parser::ApplyNumber(std::string_view token, uint64_t last) {
  const Number number = ReadNumber(token);
  switch (number.kind) {
    case Number::kBad:
      // Known for bad at its last byte, which is where it fails.
      Fail(JsonStreamFailure::kNotJson, last, "json: bad number at byte " + std::to_string(last + 1 - token.size()));
      return;
    case Number::kUnsigned:
      ++wide_integers_;
      break;
    case Number::kWide:
      ++wide_integers_;
      ++refused_;
      break;
    case Number::kHuge:
      ++huge_numbers_;
      ++refused_;
      break;
    default:
      break;
  }
  if (slot_.type != nullptr) {
    const Kind kind = slot_.type->kind;
    if (kind == Kind::kInteger) {
      auto& out = *static_cast<std::int64_t*>(slot_.target);
      switch (number.kind) {
        case Number::kInteger:
          out = number.integer;
          break;
        case Number::kHuge:
          out = 0;
          Mismatch(kBeyondDouble, "integer");
          break;
        case Number::kFraction:
          out = 0;
          // 1e19 is reported as beyond 64 bits, 1.5 as a fraction; both leave 0 in the field.
          Mismatch(number.value >= 0x1p63 || number.value <= -0x1p63 ? kBeyond64Bits : "fraction or exponent",
                   "integer");
          break;
        default:
          out = 0;
          Mismatch(kBeyond64Bits, "integer");
      }
    } else if (kind == Kind::kNumber) {
      auto& out = *static_cast<double*>(slot_.target);
      switch (number.kind) {
        case Number::kInteger:
          // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
          out = static_cast<double>(number.integer);
          break;
        case Number::kUnsigned:
          out = static_cast<double>(number.unsigned_integer);
          break;
        case Number::kHuge:
          out = 0;
          Mismatch(kBeyondDouble, "number");
          break;
        default:
          out = number.value;
      }
    } else {
      MismatchSlot("number");
    }
  }
  // A mismatch ends the value like a match does, so reading goes on; only a bad number returns
  // early.
  EndScalar(last);
}

// literal_at_ keeps the place across pieces, as in "tr" | "ue". The literal's end is tested before
// the piece's, so "true" closing a piece is finished at once, without waiting for another byte as
// a number does.
size_t Parser::ContinueLiteral(size_t i) {
  while (literal_[literal_at_] != '\0') {
    if (i == n_) return i;
    if (p_[i] != literal_[literal_at_]) return Unexpected(i);
    ++literal_at_;
    ++i;
  }
  EndScalar(Position(i - 1));
  return i;
}

}  // namespace tool
