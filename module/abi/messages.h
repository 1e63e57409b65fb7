// Names for the message numbers the module issues from the host's catalogue:
// the procedure's (305) and the optimiser's (235). The texts live in the
// host's catalogue (platform/core/messages.tsv); a number here and its text
// there are one message. Severities are the catalogue's: E error, W warning,
// N note, T text only (titles, headers and labels).
#pragma once

#include <cstdint>

namespace kovdorv {

inline constexpr std::int32_t kProcCatalogue = 305;
inline constexpr std::int32_t kOptimCatalogue = 235;

namespace proc_msg {
enum : std::int32_t {
  // set-up and statements
  kGridSearchTime = 7,              // N grid search time
  kResourceUnavailable = 8,         // E memory or an output writer missing
  kOneModelVariable = 12,           // E exactly one MODEL. variable
  kAlphaOutOfRange = 14,            // E ALPHA= in (0, 1)
  kGridPointsInfeasible = 15,       // W grid points violate BOUNDS
  kDuplicateStartRemoved = 18,      // N one duplicate starting value removed
  kNoGridPointEvaluated = 19,       // W no grid point could be evaluated
  kDuplicateStartsRemoved = 92,     // N duplicate starting values removed
  kParameterWithoutStart = 63,      // E a parameter has no starting value
  kNoGridPointUsable = 76,          // W no usable grid point; the last is used
  kNoParameterLeft = 80,            // E no parameter left to estimate
  kDudNotAvailable = 85,            // N METHOD=DUD falls back to Gauss-Newton
  kFewerObservationsThanParameters = 107,  // T
  kBoundsNameUnknown = 111,         // E BOUNDS name neither parameter nor number
  kPdataTwice = 120,                // E only one PDATA=
  kPdataNoEstimate = 121,           // E PDATA= lacks Estimate
  kPdataNoParameter = 122,          // E PDATA= lacks Parameter
  kPdataNotNumeric = 123,           // E PDATA= variable must be numeric
  kPdataNotCharacter = 124,         // E PDATA= variable must be character
  kPdataRowsIgnored = 125,          // W PDATA= rows ignored for a PARMS parameter
  kPdataNoStart = 126,              // E parameter without a PDATA= start
  kPdataWithoutBy = 127,            // N PDATA= serves every BY group
  kPdataNoByMatch = 128,            // E no PDATA= BY group matches
  kPdataNoValueInGroup = 129,       // W a parameter without PDATA= value in a group
  kWhereWithResampling = 504,       // W + 0, 1, 2: with BOOTSTRAP, PROFILE, both
  kFormatWithResampling = 507,      // W + 0, 1, 2: with BOOTSTRAP, PROFILE, both
  kCovarianceUnderBoundsFailed = 700,  // W no covariance under the active bounds
  kNoDataSet = 701,                 // E no DATA= data set
  kBoundsNeverHold = 702,           // E BOUNDS that can never hold
  kGridTooLarge = 703,              // E the grid has too many points
  kExtensionMissing = 704,          // E a request needs a host extension
  kInterrupted = 705,               // E the step was interrupted
  kSecondOrderOutputUnavailable = 711,  // E second-order OUTPUT statistics not available yet

  // the fit
  kConverged = 20,                  // N convergence criterion met
  kNotConverged = 21,               // W convergence criterion not met
  kNegativeModelSs = 61,            // W negative model sum of squares
  kEstimatesNotUnique = 62,         // W rank below the number of parameters
  kProgramFailedAt = 66,            // N the program failed at an observation
  kNoFurtherFailureNotes = 68,      // N no further notes on program failures
  kCovarianceNotPsd = 133,          // W covariance not positive semi-definite
  kFitQuestionable = 109,           // T convergence reasons
  kStepWarnings = 117,
  kSetupWarnings = 118,
  kGroupWarnings = 119,
  kStoppedNoReduction = 5,          // W no step reduces the objective
  kStoppedAtMaxiter = 6,            // W the MAXITER= limit
  kStoppedStepFailed = 9,           // W a step failed or made no progress
  kTooFewObservationsUsed = 67,     // W fewer used observations than parameters
  kNoFeasibleStart = 83,            // W no feasible starting point
  kSolverFailedParameterEffects = 157,  // W the curvature solver failed
  kSolverFailedIntrinsic = 158,         // W the curvature solver failed

  // titles, headers and labels of the tables
  kModelSource = 22,                // ANOVA sources: model, error, uncorrected, corrected
  kErrorSource = 23,
  kUncorrectedTotalSource = 24,
  kCorrectedTotalSource = 25,
  kAnovaTitle = 26,
  kWeightedSsLabel = 30,
  kWeightedMsLabel = 31,
  kSsLabel = 32,
  kMsLabel = 33,
  kObjectiveLabel = 34,
  kWeightedObjectiveLabel = 46,
  kGridSearchTitle = 53,
  kPpcFact = 98,
  kRpcFact = 99,
  kPpcNamedFact = 100,
  kRpcNamedFact = 101,
  kSourceHeader = 28,
  kDfHeader = 29,
  kParameterHeader = 35,
  kEstimateHeader = 36,
  kStdErrHeader = 37,
  kLabelHeader = 38,
  kLowerClHeader = 39,
  kUpperClHeader = 40,
  kCorrelationTitle = 45,
  kIterHeader = 48,
  kLimitsHeader = 49,
  kAlphaHeader = 51,
  kIterationHistoryTitle = 52,
  kConvergenceStatusTitle = 54,
  kParameterEstimatesTitle = 55,
  kFValueHeader = 69,
  kProbFHeader = 70,
  kAnovaUncorrected = 71,
  kTValueHeader = 72,
  kProbTHeader = 73,
  kProcedureTitle = 82,
  kConvergedTitle = 86,
  kNotConvergedTitle = 87,
  kMethodFact = 93,
  kIterationsFact = 94,
  kSubiterationsFact = 95,
  kAverageSubiterationsFact = 96,
  kRFact = 97,
  kObjectFact = 102,
  kObjectiveFact = 103,
  kObservationsReadFact = 104,
  kObservationsUsedFact = 105,
  kObservationsMissingFact = 106,
  kBiasHeader = 155,
  kPercentBiasHeader = 156,
  kNonlinearityTitle = 190,         // NonlinearityMeasures: title and facts in table order
  kMaxIntrinsicFact = 191,
  kRmsIntrinsicFact = 192,
  kMaxParameterEffectsFact = 193,
  kRmsParameterEffectsFact = 194,
  kCriticalCurvatureFact = 195,
  kMeanSquareErrorFact = 196,
  kProjectedVarianceFact = 197,

  // OUTEST= statuses and variable labels
  kStatusConverged = 74,
  kStatusInitial = 75,
  kStatusGrid = 77,
  kStatusIterating = 78,
  kStatusUnconverged = 79,
  kSseLabel = 114,
  kTypeLabel = 130,
  kNameLabel = 131,
  kIterLabel = 132,

  // PROFILE
  kProfileReferenceMoved = 425,     // N the base refit moved an estimate by more than 5%
  kProfileNothingToWrite = 426,     // N no PROFDATA= (and no graphics): PROFILE skipped
  kObservationLeftOutLabel = 427,   // T
  kProfileEmptyGrid = 428,          // E a grid without points
  kProfileNotAvailable = 429,       // E a model PROFILE cannot refit
  kRefitStoreUnavailable = 431,     // E memory or a record store for the refits
  kProfileNotAParameter = 434,      // W a PROFILE name that is not a parameter
  kProfileNotConverged = 435,       // W the group's fit did not converge
  kProfileRangeMissing = 437,       // E a RANGE= value is missing
  kRefitBuildFailed = 438,          // E the refit program or engine could not be made
  kProfiledParameterLabel = 440,    // T
  kProfileTLabel = 453,             // T
  kWaldTLabel = 454,                // T
  kRefitNoMemory = 472,             // E memory for the refits
  kProfileObservationsNotUsed = 483,  // N observations read but not used
};
}  // namespace proc_msg

namespace optim_msg {
enum : std::int32_t {
  kMarquardtSystemFailed = 64,      // N the Marquardt system could not be solved
  kNoAcceptableStep = 68,           // N no acceptable step within MAXSUBIT
  kHistoryCaption = 282,            // T caption of an iteration's trace
  kHistoryNone = 283,               // T
  kGaussNewtonFailed = 634,         // N Gauss-Newton failed; Marquardt from here on
  kRestorationStopped = 670,        // N feasibility restoration stopped
  kDependentConstraints = 682,      // N active constraints linearly dependent
  kSingularRowsNote = 202,          // N rank and singular rows
  kInverseTitle = 203,              // T title of the inverse printed at the solution
  kIterationInformation = 227,      // T
  kEstimationErrors = 399,          // T
  kSingularRowsTitle = 767,         // T
};
}  // namespace optim_msg

}  // namespace kovdorv
