#include "interpreter.hpp"

#include <unordered_map>

namespace zqk {

namespace {

// A command either changes the state and answers nothing, or answers from the state as it is.
using Change = void (*)(dev&, const std::string& arg, RandomSource&);
using Query = void (*)(const dev&, Replies&);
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
    out.Add() = std::to_string(d.*Field);
}

[[gnu::hot]] void DebugMode(const dev&, Replies& out) {
    out.Add() = "DEBUGMODE";
}

[[gnu::hot]] void Identify(const dev&, Replies& out) {
    out.Add() = kIdentity;
}

[[gnu::hot]] void Go(dev& d, const std::string&, RandomSource& random) {
    d.Running = true;
    d.Elapsed = 0;
    d.Reading1 = RandomReading(random);
    d.Reading2 = RandomReading(random);
}

[[gnu::hot]] void Stop(dev& d, const std::string&, RandomSource&) {
    d.Running = false;
}

[[gnu::hot]] void SetTotal(dev& d, const std::string& arg, RandomSource&) {
    d.Total = StrToInt(arg);
}

[[gnu::hot]] void Readings(const dev& d, Replies& out) {
    out.Add() = d.Reading1;
    if (d.Mode == 3) out.Add() = d.Reading2;
}

[[gnu::hot]] void Pulses(const dev& d, Replies& out) {
    out.Add() = d.Reading3;
    if (d.Mode == 4 || d.Mode == 6) out.Add() = d.Reading4;
}

[[gnu::hot]] const std::unordered_map<std::string_view, Effect>& CommandTable() {
    static const std::unordered_map<std::string_view, Effect> table = {
        {kDebugAccessWord, {.query = DebugMode}},
        {"n", {.query = Identify}},
        {"A0", {.change = Store<&dev::A0>}},
        {"A1", {.change = Store<&dev::A1>}},
        {"A2", {.change = Store<&dev::A2>}},
        {"A3", {.change = Store<&dev::A3>}},
        {"F1", {.change = Store<&dev::F1>}},
        {"F2", {.change = Store<&dev::F2>}},
        {"G", {.change = Go}},
        {"j1", {.change = Store<&dev::HV1>}},
        {"j2", {.change = Store<&dev::HV2>}},
        {"K0", {.change = Store<&dev::K0>}},
        {"K1", {.change = Store<&dev::K1>}},
        {"K2", {.change = Store<&dev::K2>}},
        {"K3", {.change = Store<&dev::K3>}},
        {"K4", {.change = Store<&dev::K4>}},
        {"L", {.query = AnswerNumber<&dev::Elapsed>}},
        {"M0", {.change = SetMode<1>}},
        {"M1", {.change = SetMode<2>}},
        {"M2", {.change = SetMode<5>}},
        {"M3", {.change = SetMode<3>}},
        {"M4", {.change = SetMode<4>}},
        {"M5", {.change = SetMode<6>}},
        {"S", {.change = Stop}},
        {"T", {.change = SetTotal}},
        {"R", {.query = Readings}},
        {"R1", {.query = AnswerNumber<&dev::RandR1>}},
        {"R2", {.query = AnswerNumber<&dev::RandR2>}},
        {"P", {.query = Pulses}},
        {"P1", {.query = Answer<&dev::Reading3>}},
        {"P2", {.query = Answer<&dev::Reading4>}},
    };
    return table;
}

}  // namespace

bool Interpret(dev& instrument, const t_My_line_res& words, RandomSource& random, Replies& out) {
    auto command = CommandTable().find(words.items[0]);
    if (command == CommandTable().end()) return false;
    const Effect& effect = command->second;
    if (effect.query) {
        effect.query(instrument, out);
        return false;
    }
    effect.change(instrument, words.items[1], random);
    return true;
}

}  // namespace zqk
