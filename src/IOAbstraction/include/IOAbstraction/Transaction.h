#pragma once

// A list of do/undo steps that either all take effect or are undone.

#include <functional>
#include <utility>
#include <vector>

namespace Vesk::Utility
{
struct Operation
{
    std::function<bool()> execute; // true when done
    std::function<void()> undo;    // reverts a successful execute
};

class Transaction
{
public:
    void add(Operation operation) { operations.push_back(std::move(operation)); }

    // Runs every execute in order. On the first that returns false, the undos of
    // the operations before it run from the last back to the first, nothing after
    // it runs, and the result is false. Destroying an uncommitted transaction runs
    // nothing.
    bool commit()
    {
        for (std::size_t done = 0; done < operations.size(); ++done)
        {
            if (operations[done].execute())
                continue;
            while (done-- > 0)
                operations[done].undo();
            return false;
        }
        return true;
    }

private:
    std::vector<Operation> operations;
};
} // namespace Vesk::Utility
