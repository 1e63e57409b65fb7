// Observations for the fit engine from in-memory columns and a model program
// compiled by our compiler, with generated first derivatives: the same road
// as the procedure's pass, without a data set.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/abi/program_records.h"
#include "module/proc/fit.h"
#include "platform/lang/program.h"

namespace kovdorv::e2e {

struct Columns {
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
};

inline Columns read_csv(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Columns c;
  std::string line;
  std::getline(in, line);
  {
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) c.names.push_back(f);
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string f;
    std::vector<double> row;
    while (std::getline(ss, f, ','))
      row.push_back(f.empty() || f == "." ? std::numeric_limits<double>::quiet_NaN() : std::stod(f));
    while (row.size() < c.names.size()) row.push_back(std::numeric_limits<double>::quiet_NaN());
    c.rows.push_back(row);
  }
  return c;
}

// `program`: programming statements with "model <dep> = ...;" and optionally
// "_weight_ = ...;". Parameters are declared before compiling. With `second`
// the second derivatives are compiled too (METHOD=NEWTON), as the refit
// engine compiles them, and every observation is run on its own.
class ProgramSource : public ObservationSource {
 public:
  ProgramSource(const std::string& program, const std::vector<std::string>& params, Columns data, bool second = false)
      : data_(std::move(data)) {
    for (const auto& p : params) params_.push_back(prog_.add_parameter(p, {0.0}));
    prog_.append_statements(program, 1);
    prog_.declare_input(data_.names);
    for (HostSymbol* s : prog_.symbols_with_prefix("MODEL.")) model_ = s;
    if (!model_) throw std::runtime_error("no MODEL statement");
    std::string dep(model_->name + 6, model_->name_length - 6);
    for (std::size_t i = 0; i < data_.names.size(); ++i) {
      HostSymbol* s = prog_.find(data_.names[i]);
      inputs_.push_back(s);
    }
    // The dependent variable may be a data column or computed by the program.
    dependent_ = prog_.find(dep);
    if (!dependent_) throw std::runtime_error("dependent variable " + dep + " unknown");
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      if (inputs_[i] == dependent_) dependent_input_ = static_cast<int>(i);
    // The weight is the program's _WEIGHT_ when the program assigns it.
    std::string lower = program;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("_weight_") != std::string::npos) weight_ = prog_.find("_weight_");
    prog_.derive(&block_, {model_}, params_, 101);
    if (second) derive_second();
    prog_.finalize();
  }

  // Predictions of every observation at `params` (missing where skipped).
  std::vector<double> predictions(const std::vector<double>& params) {
    std::vector<double> out;
    std::vector<double> grad(params.size() + 1);
    ObservationValues v;
    v.gradient = grad.data();
    rewind(params.data());
    for (;;) {
      ObservationKind k = next(false, v);
      if (k == ObservationKind::End) break;
      out.push_back(k == ObservationKind::Used ? v.predicted : std::numeric_limits<double>::quiet_NaN());
    }
    return out;
  }

  // A block's clean slots straight from its columns; the rest as next().
  std::int32_t next_batch(bool derivatives, ObservationBatch& out) override {
    if (!(cursor_ < count_ || (blocks_ && capable(derivatives))))
      return ObservationSource::next_batch(derivatives, out);
    const std::size_t p = params_.size();
    out.size_for(static_cast<std::int32_t>(p));
    out.count = 0;
    out.has_loss = out.has_resid = out.has_wgtjpj = false;
    if (cursor_ == count_ && fill(derivatives) == 0) return 0;
    ObservationValues v;
    v.gradient = out.scratch.data();
    while (cursor_ < count_) {
      if (rerun_ != nullptr && rerun_[cursor_] == 0) {
        // A run of clean slots straight from the columns.
        for (; cursor_ < count_ && rerun_[cursor_] == 0; ++cursor_) {
          const int i = out.count++, j = cursor_;
          out.kind[i] = ObservationKind::Used;
          out.dependent[i] = dependent_column_ ? dependent_column_[j] : data_.rows[block_row_ + j][dependent_input_];
          out.predicted[i] = model_column_[j];
          out.weight[i] = out.wgtjpj[i] = weight_ ? weight_column_[j] : 1.0;
          if (derivatives)
            for (std::size_t a = 0; a < p; ++a)
              out.gradient[a * ObservationBatch::kCapacity + i] =
                  gradient_columns_[a] ? gradient_columns_[a][j] : gradient_constants_[a];
        }
        continue;
      }
      if (!append_next(derivatives, v, out)) break;
    }
    return out.count;
  }

  bool delivers_batches() const override { return blocks_ && (capable_[0] != 0 || capable_[1] != 0); }

  // Blocks of observations through the interpreter's block mode when the
  // program qualifies (the default), or one observation per run.
  void set_blocks(bool on) { blocks_ = on; }

  void rewind(const double* params) override {
    for (std::size_t a = 0; a < params_.size(); ++a) *params_[a]->value = params[a];
    prog_.reset(1);
    row_ = 0;
    count_ = cursor_ = 0;
  }

  ObservationKind next(bool derivatives, ObservationValues& out) override {
    kov::lang::ExecResult x;
    if (cursor_ < count_ || (blocks_ && capable(derivatives))) {
      if (cursor_ == count_ && fill(derivatives) == 0) return ObservationKind::End;
      const int j = cursor_++;
      if (rerun_ != nullptr && rerun_[j] == 0) return from_columns(j, derivatives, out);
      x = prog_.main_instance().block_fetch(j);
    } else {
      if (row_ >= data_.rows.size()) return ObservationKind::End;
      prog_.reset(0);
      load(row_++);
      x = prog_.execute(derivatives);
    }
    if (x.status != kov::lang::kExecOk) return ObservationKind::Skipped;
    out.dependent = *dependent_->value;
    out.predicted = *model_->value;
    out.weight = weight_ ? *weight_->value : 1.0;
    if (derivatives)
      for (std::size_t a = 0; a < params_.size(); ++a) {
        HostSymbol* d = block_.derivatives.items[a];
        out.gradient[a] = d ? *d->value : 0.0;
      }
    if (derivatives && out.hessian != nullptr)
      for (std::size_t k = 0; k < second_.size(); ++k) out.hessian[k] = second_[k] ? *second_[k]->value : 0.0;
    return ObservationKind::Used;
  }

 protected:
  // The compiled program, for sources that read more of its cells.
  kov::lang::Program& compiled() { return prog_; }

 private:
  // The second derivatives of the model with respect to the parameters that
  // have first ones, packed (a >= b at a(a+1)/2 + b).
  void derive_second() {
    blocks_ = false;
    std::vector<HostSymbol*> firsts, variables;
    std::vector<std::size_t> kept;
    for (std::size_t a = 0; a < params_.size(); ++a)
      if (block_.has_derivative[a] != 0) {
        kept.push_back(a);
        firsts.push_back(block_.derivatives.items[a]);
        variables.push_back(params_[a]);
      }
    second_.assign(params_.size() * (params_.size() + 1) / 2, nullptr);
    if (kept.empty()) return;
    prog_.derive(&second_block_, firsts, variables, 201);
    for (std::int32_t i = 0; i < second_block_.entry_count; ++i) {
      const DerivEntry& e = second_block_.entries[i];
      const std::size_t a = std::max(kept[static_cast<std::size_t>(e.row)], kept[static_cast<std::size_t>(e.column)]);
      const std::size_t b = std::min(kept[static_cast<std::size_t>(e.row)], kept[static_cast<std::size_t>(e.column)]);
      second_[a * (a + 1) / 2 + b] = e.symbol;
    }
  }

  // The data values of a row into the input cells (after reset(0)).
  void load(std::size_t row) {
    const std::vector<double>& r = data_.rows[row];
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      if (inputs_[i]) *inputs_[i]->value = r[i];
  }

  bool capable(bool derivatives) {
    int& known = capable_[derivatives ? 1 : 0];
    if (known < 0) known = prog_.main_instance().block_capable(derivatives) ? 1 : 0;
    return known == 1;
  }

  // Stages and runs the next block of rows; the number staged.
  int fill(bool derivatives) {
    kov::lang::Instance& in = prog_.main_instance();
    count_ = cursor_ = 0;
    rerun_ = nullptr;
    block_row_ = row_;
    // Staging only reads the cells reset before each observation, and
    // loading a row writes input cells alone: one reset serves the block.
    in.reset(0);
    while (count_ < kov::lang::Instance::kBlockSize && row_ < data_.rows.size()) {
      load(row_++);
      in.block_stage(count_++);
    }
    if (count_ > 0) {
      in.block_run(count_, derivatives);
      take_columns(derivatives);
    }
    return count_;
  }

  // Where a clean slot's values are: the block's columns, the data row of a
  // dependent variable the program does not compute, the cell of a constant
  // derivative. No column road (every slot fetched) when one is missing.
  void take_columns(bool derivatives) {
    kov::lang::Instance& in = prog_.main_instance();
    rerun_ = in.block_rerun_flags();
    model_column_ = in.block_column(model_);
    dependent_column_ = in.block_column(dependent_);
    weight_column_ = weight_ ? in.block_column(weight_) : nullptr;
    if (model_column_ == nullptr || (weight_ && weight_column_ == nullptr) ||
        (dependent_column_ == nullptr && dependent_input_ < 0))
      rerun_ = nullptr;
    gradient_columns_.assign(params_.size(), nullptr);
    gradient_constants_.assign(params_.size(), 0.0);
    if (derivatives)
      for (std::size_t a = 0; a < params_.size(); ++a)
        if (HostSymbol* d = block_.derivatives.items[a]) {
          gradient_columns_[a] = in.block_column(d);
          gradient_constants_[a] = *d->value;
        }
  }

  ObservationKind from_columns(int j, bool derivatives, ObservationValues& out) {
    out.dependent = dependent_column_ ? dependent_column_[j] : data_.rows[block_row_ + j][dependent_input_];
    out.predicted = model_column_[j];
    out.weight = weight_ ? weight_column_[j] : 1.0;
    if (derivatives)
      for (std::size_t a = 0; a < params_.size(); ++a) {
        HostSymbol* d = block_.derivatives.items[a];
        out.gradient[a] = gradient_columns_[a] ? gradient_columns_[a][j] : d ? *d->value : 0.0;
      }
    return ObservationKind::Used;
  }

  kov::lang::Program prog_;
  Columns data_;
  std::vector<HostSymbol*> params_, inputs_;
  HostSymbol* model_ = nullptr;
  HostSymbol* weight_ = nullptr;
  HostSymbol* dependent_ = nullptr;
  CodeBlock block_{}, second_block_{};
  std::vector<HostSymbol*> second_;  // packed second derivatives (null: none)
  std::size_t row_ = 0;
  bool blocks_ = true;
  int capable_[2] = {-1, -1};
  int count_ = 0, cursor_ = 0;  // slots of the current block, next one served
  std::size_t block_row_ = 0;   // data row of slot 0
  int dependent_input_ = -1;    // the dependent variable's data column, or -1
  const std::uint8_t* rerun_ = nullptr;
  const double *model_column_ = nullptr, *dependent_column_ = nullptr, *weight_column_ = nullptr;
  std::vector<const double*> gradient_columns_;
  std::vector<double> gradient_constants_;  // the cells of derivatives without a column
};

// Splits "parms a=1 b=2;" off a step's statements: the names and starting
// values, and the remaining programming statements.
inline std::string split_parms(const std::string& text, std::vector<std::string>& names, std::vector<double>& start) {
  std::string rest = text;
  auto at = rest.find("parms");
  if (at == std::string::npos) return rest;
  auto end = rest.find(';', at);
  std::stringstream ss(rest.substr(at + 5, end - at - 5));
  std::string item;
  while (ss >> item) {
    auto eq = item.find('=');
    names.push_back(item.substr(0, eq));
    start.push_back(std::stod(item.substr(eq + 1)));
  }
  return rest.erase(at, end - at + 1);
}

// Log relative error: the number of digits two values agree to.
inline double lre(double value, double certified) {
  if (value == certified) return 15.0;
  if (certified == 0) return -std::log10(std::fabs(value));
  double e = std::fabs(value - certified) / std::fabs(certified);
  return std::min(15.0, -std::log10(e));
}

}  // namespace kovdorv::e2e
