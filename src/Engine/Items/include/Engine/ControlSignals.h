#pragma once

#include "Engine/Parameters.h"

#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// A module output that drives other modules' parameters of the kind `type`.
/// It carries no value: its values travel as parameter events on its pin.
class ControlSignal {
public:
    ControlSignal(ParameterType type, std::string name, std::string id);

    ParameterType type;
    std::string name;
    std::string id;
};

/// A control signal driving parameters of the kind P.
template <ParameterKind P>
class ParameterControlSignal : public ControlSignal {
public:
    ParameterControlSignal(std::string name, std::string id) : ControlSignal(P::kind, std::move(name), std::move(id)) {}
};

/// Ordered list of a module's control signals; entry i is parameter output
/// pin i of the processor built from it.
class ParameterControlSignals : public std::vector<std::shared_ptr<ControlSignal>> {
public:
    template <typename S>
        requires std::derived_from<S, ControlSignal>
    std::shared_ptr<S> addParameterControlSignal(std::string name, std::string id)
    {
        auto signal = std::make_shared<S>(std::move(name), std::move(id));
        push_back(signal);
        return signal;
    }
};

} // namespace Vesk::Engine
