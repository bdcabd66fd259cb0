#include "interpreter.hpp"

#include <array>
#include <charconv>
#include <iterator>

namespace zqk {

namespace {

// A command either changes the state and answers nothing, or answers from the state as it is.
using Change = void (*)(dev&, const std::string& arg, RandomSource&);
using Query = void (*)(const dev&, Replies&);
// Each table row sets exactly one of the two; Interpret calls change without a test once query is
// null.
struct Effect {
    Change change = nullptr;
    Query query = nullptr;
};

template <std::string dev::*Field>
[[gnu::hot]] void Store(dev& d, const std::string& arg, RandomSource&) {
    d.*Field = arg;
}

template <std::int32_t Code>
[[gnu::hot]] void SetMode(dev& d, const std::string&, RandomSource&) {
    d.Mode = Code;
}

template <std::string dev::*Field>
[[gnu::hot]] void Answer(const dev& d, Replies& out) {
    out.Add() = d.*Field;
}

template <std::int32_t dev::*Field>
[[gnu::hot]] void AnswerNumber(const dev& d, Replies& out) {
    // Written in place, with no string of its own.
    char digits[12];
    char* end = std::to_chars(std::begin(digits), std::end(digits), d.*Field).ptr;
    out.Add().assign(std::begin(digits), end);
}

[[gnu::hot]] void DebugMode(const dev&, Replies& out) {
    out.Add() = "DEBUGMODE";
}

[[gnu::hot]] void Identify(const dev&, Replies& out) {
    out.Add() = kIdentity;
}

[[gnu::hot]] void Go(dev& d, const std::string&, RandomSource& random) {
    // Reading3 and Reading4 keep their last values until the first tick of the run draws new ones.
    d.Running = true;
    d.Elapsed = 0;
    d.Reading1 = RandomReading(random);
    d.Reading2 = RandomReading(random);
}

[[gnu::hot]] void Stop(dev& d, const std::string&, RandomSource&) {
    d.Running = false;
}

[[gnu::hot]] void SetTotal(dev& d, const std::string& arg, RandomSource&) {
    // StrToInt throws before the assignment, so a bad or empty argument leaves Total as it was.
    d.Total = StrToInt(arg);
}

[[gnu::hot]] void Readings(const dev& d, Replies& out) {
    out.Add() = d.Reading1;
    // The second line is sent only in mode 3, which the host sets with "M3".
    if (d.Mode == 3) out.Add() = d.Reading2;
}

[[gnu::hot]] void Pulses(const dev& d, Replies& out) {
    out.Add() = d.Reading3;
    if (d.Mode == 4 || d.Mode == 6) out.Add() = d.Reading4;
}

constexpr Effect kDebugMode{.query = DebugMode};
constexpr Effect kIdentify{.query = Identify};
constexpr Effect kGo{.change = Go};
constexpr Effect kElapsed{.query = AnswerNumber<&dev::Elapsed>};
constexpr Effect kStop{.change = Stop};
constexpr Effect kTotal{.change = SetTotal};
constexpr Effect kReadings{.query = Readings};
constexpr Effect kPulses{.query = Pulses};
// The rows of a letter and a digit, from the first digit on.
constexpr std::array kAlarms{Effect{.change = Store<&dev::A0>}, Effect{.change = Store<&dev::A1>},
                             Effect{.change = Store<&dev::A2>}, Effect{.change = Store<&dev::A3>}};
constexpr std::array kFailRates{Effect{.change = Store<&dev::F1>},
                                Effect{.change = Store<&dev::F2>}};
constexpr std::array kVoltages{Effect{.change = Store<&dev::HV1>},
                               Effect{.change = Store<&dev::HV2>}};
constexpr std::array kFactors{Effect{.change = Store<&dev::K0>}, Effect{.change = Store<&dev::K1>},
                              Effect{.change = Store<&dev::K2>}, Effect{.change = Store<&dev::K3>},
                              Effect{.change = Store<&dev::K4>}};
constexpr std::array kModes{Effect{.change = SetMode<1>}, Effect{.change = SetMode<2>},
                            Effect{.change = SetMode<5>}, Effect{.change = SetMode<3>},
                            Effect{.change = SetMode<4>}, Effect{.change = SetMode<6>}};
constexpr std::array kDigits{Effect{.query = AnswerNumber<&dev::RandR1>},
                             Effect{.query = AnswerNumber<&dev::RandR2>}};
constexpr std::array kPulseReadings{Effect{.query = Answer<&dev::Reading3>},
                                    Effect{.query = Answer<&dev::Reading4>}};

const Effect* Alone(std::string_view word, const Effect& effect) {
    return word.size() == 1 ? &effect : nullptr;
}

template <std::size_t N>
const Effect* Numbered(std::string_view word, char first, const std::array<Effect, N>& rows) {
    if (word.size() != 2 || word[1] < first || word[1] - first >= static_cast<int>(N)) {
        return nullptr;
    }
    return &rows[static_cast<std::size_t>(word[1] - first)];
}

// The command table: a switch on the first letter, as every query looks a word up here and this
// costs a fraction of hashing it.
[[gnu::hot]] const Effect* FindCommand(std::string_view word) {
    static_assert(kDebugAccessWord.front() == 'v');
    switch (word.empty() ? '\0' : word.front()) {
        case 'v':
            return word == kDebugAccessWord ? &kDebugMode : nullptr;
        case 'n':
            return Alone(word, kIdentify);
        case 'A':
            return Numbered(word, '0', kAlarms);
        case 'F':
            return Numbered(word, '1', kFailRates);
        case 'G':
            return Alone(word, kGo);
        case 'j':
            return Numbered(word, '1', kVoltages);
        case 'K':
            return Numbered(word, '0', kFactors);
        case 'L':
            return Alone(word, kElapsed);
        case 'M':
            return Numbered(word, '0', kModes);
        case 'S':
            return Alone(word, kStop);
        case 'T':
            return Alone(word, kTotal);
        case 'R':
            return word.size() == 1 ? &kReadings : Numbered(word, '1', kDigits);
        case 'P':
            return word.size() == 1 ? &kPulses : Numbered(word, '1', kPulseReadings);
        default:
            return nullptr;
    }
}

}  // namespace

bool Interpret(dev& instrument, const t_My_line_res& words, RandomSource& random, Replies& out) {
    const Effect* command = FindCommand(words.items[0]);
    if (!command) return false;
    const Effect& effect = *command;
    if (effect.query) {
        effect.query(instrument, out);
        return false;
    }
    effect.change(instrument, words.items[1], random);
    return true;
}

}  // namespace zqk
