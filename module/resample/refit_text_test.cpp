// The refit program text: the exact pieces the engine relies on, and every
// assembled text compiles with the model-program compiler, with the target,
// the objective and the character lengths where they belong.
#include <gtest/gtest.h>

#include "module/resample/refit_text.h"
#include "platform/lang/program.h"

namespace kovdorv {
namespace {

TEST(RefitText, ObjectiveStatement) {
  EXPECT_EQ(format_sse_statement("MODEL.y", "y", false), " _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;");
  EXPECT_EQ(format_sse_statement("MODEL.y", "__COMPUTED_DEP__", true),
            " _P_WEIGHTED_SSE_ = _weight_ * ( MODEL.y - __COMPUTED_DEP__ ) * ( MODEL.y - __COMPUTED_DEP__ ) ;");
}

TEST(RefitText, ModelStatementRewrite) {
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"MODEL y = a*(1-exp(-k*x));", "MODEL.y= a*(1-exp(-k*x));"},
      {"MODEL y=a*x   ", "MODEL.y=a*x;"},               // trailing blanks go, the end gets its ";"
      {"fit1: MODEL y = a*x;", "fit1: MODEL.y= a*x;"},  // the label stays
      {"MODEL y a*x;", ""},                             // no "=": refused
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_model_statement(c.source, "MODEL.y"), c.want) << c.source;
}

// Compiles the text and returns the program (the test fails on an error).
std::unique_ptr<kov::lang::Program> compile(const std::string& text) {
  try {
    return kov::lang::Program::parse(text, "refit");
  } catch (const kov::lang::CompileError& e) {
    ADD_FAILURE() << e.formatted() << "\n" << text;
    return nullptr;
  }
}

TEST(RefitText, AssembledTextsCompile) {
  // One MODEL statement with a weight and a computed dependent; one blank
  // follows the program, then the objective statement with its own.
  RefitTextRequest one;
  one.program = "t = exp(-k*x); __COMPUTED_DEP__ = log(y); _weight_ = 1/x;";
  one.models = {{14, "MODEL y = a*t;"}};
  one.target = "MODEL.y";
  one.dependent = "__COMPUTED_DEP__";
  one.weighted = true;
  std::string text;
  ASSERT_TRUE(build_refit_text(one, &text, nullptr));
  EXPECT_EQ(text,
            "t = exp(-k*x);MODEL.y= a*t; __COMPUTED_DEP__ = log(y); _weight_ = 1/x;  _P_WEIGHTED_SSE_ = _weight_ * "
            "( MODEL.y - __COMPUTED_DEP__ ) * ( MODEL.y - __COMPUTED_DEP__ ) ;");
  auto p = compile(text);
  ASSERT_TRUE(p);
  EXPECT_NE(p->find("_WEIGHT_"), nullptr);  // "_weight_" is the special variable
  EXPECT_NE(p->find("MODEL.y"), nullptr);

  // Three MODEL statements at their own places, the objective once at the
  // end, and the character variables' lengths in front.
  RefitTextRequest three;
  three.program = "if g = 'a' then do; end; else if g = 'b' then do; end; else do; end;";
  three.models = {{19, "MODEL y = a*x;"}, {49, "MODEL y = b*x;"}, {63, "m3: MODEL y = c*x;"}};
  three.target = "MODEL.y";
  three.dependent = "y";
  three.characters = {{"g", 8}, {"city", 20}};
  ASSERT_TRUE(build_refit_text(three, &text, nullptr));
  EXPECT_EQ(text.rfind("length g $     8 city $    20 ;", 0), 0u) << text;
  EXPECT_EQ(text.find("_P_WEIGHTED_SSE_"), text.rfind("_P_WEIGHTED_SSE_"));
  EXPECT_NE(text.find("then do;MODEL.y= a*x; end;"), std::string::npos) << text;
  EXPECT_NE(text.find("then do;MODEL.y= b*x; end;"), std::string::npos) << text;
  EXPECT_NE(text.find("else do;m3: MODEL.y= c*x; end;"), std::string::npos) << text;
  ASSERT_TRUE(compile(text));

  std::size_t bad = 99;
  three.models[1].source = "MODEL y b*x;";
  EXPECT_FALSE(build_refit_text(three, &text, &bad));
  EXPECT_EQ(bad, 1u);
}

}  // namespace
}  // namespace kovdorv
