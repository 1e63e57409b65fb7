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
  kGridSearchTime = 7,                     // N grid search time
  kResourceUnavailable = 8,                // E memory or an output writer missing
  kOneModelVariable = 12,                  // E exactly one MODEL. variable
  kAlphaOutOfRange = 14,                   // E ALPHA= in (0, 1)
  kGridPointsInfeasible = 15,              // W grid points violate BOUNDS
  kDuplicateStartRemoved = 18,             // N one duplicate starting value removed
  kNoGridPointEvaluated = 19,              // W no starting point (grid or single) could be evaluated
  kDuplicateStartsRemoved = 92,            // N duplicate starting values removed
  kParameterWithoutStart = 63,             // E a parameter has no starting value
  kNoGridPointUsable = 76,                 // W no usable starting point, some infeasible; the last is used
  kSquaresUnderflow = 791,                 // W the squares of the dependent values underflow: group not estimated
  kObservationBeyondSums = 798,            // W an observation left out: its weighted values are beyond the sums
  kStartResidualsOverflow = 794,           // W the starting values: residuals too large to square; not estimated
  kStartNotEvaluated = 797,                // W the fit could not evaluate its starting values
  kNoParameterLeft = 80,                   // E no parameter left to estimate
  kDudNotAvailable = 85,                   // N METHOD=DUD falls back to Gauss-Newton
  kFewerObservationsThanParameters = 107,  // T
  kBoundsNameUnknown = 111,                // E BOUNDS name neither parameter nor number
  kPdataTwice = 120,                       // E only one PDATA=
  kPdataNoEstimate = 121,                  // E PDATA= lacks Estimate
  kPdataNoParameter = 122,                 // E PDATA= lacks Parameter
  kPdataNotNumeric = 123,                  // E PDATA= variable must be numeric
  kPdataNotCharacter = 124,                // E PDATA= variable must be character
  kPdataRowsIgnored = 125,                 // N PDATA= rows ignored for a PARMS parameter
  kPdataNoStart = 126,                     // E parameter without a PDATA= start
  kPdataWithoutBy = 127,                   // N PDATA= serves every BY group
  kPdataNoByMatch = 128,                   // E no PDATA= BY group matches
  kPdataNoValueInGroup = 129,              // W a parameter without PDATA= value in a group
  kPdataNameTooLong = 732,                 // W PDATA= rows of a name too long for a parameter
  kWhereWithResampling = 504,              // W + 0, 1, 2: with BOOTSTRAP, PROFILE, both
  kFormatWithResampling = 507,             // W + 0, 1, 2: with BOOTSTRAP, PROFILE, both
  kCovarianceUnderBoundsFailed = 700,      // W no covariance under the active bounds
  kNoDataSet = 701,                        // E no DATA= data set
  kBoundsNeverHold = 702,                  // E BOUNDS that can never hold
  kGridTooLarge = 703,                     // E the grid has too many points
  kGridTableNoMemory = 716,                // E no memory for the rows of a listed grid's table
  kFitWorkNoMemory = 717,                  // N what the optimiser's work arrays take (after 8)
  kExtensionMissing = 704,                 // E a request needs a host extension
  kInterrupted = 705,                      // E the step was interrupted
  kNothingEstimated = 720,                 // E no BY group estimated anything
  kNoObservationsRead = 890,               // E nothing estimated: the input data set has no observations
  kContrastRowDependent = 893,             // N a CONTRAST expression dependent on those before it: left out
  kContrastRowWithoutVariance = 894,       // N a CONTRAST expression without variance: left out
  kEstimateNotEstimable = 921,             // N an ESTIMATE of a function the data do not determine
  kContrastNotEstimable = 922,             // N a CONTRAST expression the data do not determine
  kNotAvailableYet = 706,                  // E a request whose analysis is not built
  kOptionWithoutEffect = 707,              // W an option accepted that changes nothing
  kMaxsubitZeroMarquardt = 134,            // N MAXSUBIT=0 with MARQUARDT: 30
  kNthreadsBelowOne = 423,                 // N NTHREADS= below 1
  kNthreadsAboveProcessors = 424,          // N NTHREADS= above the processors

  // the program against the data
  kDerivativeGenerated = 3,       // N no DER. statement: generated
  kDependentNotFound = 13,        // E dependent neither in the data nor computed
  kParameterInData = 50,          // W a parameter named like a data set variable
  kParameterUnused = 65,          // W the model does not depend on a parameter
  kParameterAssigned = 84,        // W the program assigns a parameter
  kSpecialInData = 112,           // W a special variable named like a data set variable
  kVariableWithoutValue = 709,    // E neither in the data nor assigned, with its place
  kDerivativeCheckDiffers = 710,  // W CHECKDER: a DER. statement disagrees
  kDerivativeCheckAgrees = 713,   // N CHECKDER: all agree

  kDerivativeOfNonParameter = 951,  // E a DER. statement for a name that is not a parameter
  kSpecialVariableMissing = 923,    // N observations left out: _WGTJPJ_, _LOSS_ or _RESID_ missing

  // the fit
  kConverged = 20,              // N convergence criterion met
  kNotConverged = 21,           // W convergence criterion not met
  kNegativeModelSs = 61,        // W negative model sum of squares
  kEstimatesNotUnique = 62,     // W rank below the number of parameters
  kProgramFailedAt = 66,        // N the program failed at an observation
  kNoFurtherFailureNotes = 68,  // N no further notes on program failures
  kCovarianceNotPsd = 133,      // W covariance not positive semi-definite
  kFitQuestionable = 109,       // T convergence reasons
  kStepWarnings = 117,
  kSetupWarnings = 118,
  kGroupWarnings = 119,
  kStoppedNoReduction = 5,              // W no step reduces the objective
  kStoppedAtMaxiter = 6,                // W the MAXITER= limit
  kStoppedStepFailed = 9,               // W a step failed or made no progress
  kHessianLeavesOut = 871,              // W NEWTON: parameters the Hessian's sweep left out, not converged
  kTooFewObservationsUsed = 67,         // W fewer used observations than parameters
  kNoFeasibleStart = 83,                // W no feasible starting point
  kSolverFailedParameterEffects = 157,  // W the curvature solver failed
  kSolverFailedIntrinsic = 158,         // W the curvature solver failed
  kConstrainedDiagnostics = 159,        // W diagnostics while constraints are active
  kSingularFirstDerivatives = 850,      // N curvature measures skipped: derivatives not of full rank
  kRadiusNoErrorDf = 872,               // N curvature measures skipped: no error degrees of freedom
  kRadiusZeroSse = 873,                 // N curvature measures skipped: a residual sum of squares of 0
  kRadiusTooSmall = 874,                // N curvature measures skipped: the error variance an exact fit's

  // titles, headers and labels of the tables
  kModelSource = 22,  // ANOVA sources: model, error, uncorrected, corrected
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
  kDependentTitle = 27,  // title line 2
  kGradientTitle = 56,   // title line 3: the method
  kGaussTitle = 57,
  kMarquardtTitle = 58,
  kNewtonTitle = 59,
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
  kNonlinearityTitle = 190,  // NonlinearityMeasures: title and facts in table order
  kMaxIntrinsicFact = 191,
  kRmsIntrinsicFact = 192,
  kMaxParameterEffectsFact = 193,
  kRmsParameterEffectsFact = 194,
  kCriticalCurvatureFact = 195,
  kMeanSquareErrorFact = 196,
  kProjectedVarianceFact = 197,

  // ESTIMATE and CONTRAST
  kEstimateDataVariable = 601,        // E an ESTIMATE uses a variable of the data set
  kEstimateSeveralExpressions = 602,  // E an ESTIMATE holds more than one expression
  kExpressionsFailed = 603,           // E the expressions could not be evaluated
  kEstimateFromData = 613,            // E a computed name uses a data variable
  kEstimateNotParameter = 614,        // E a name neither parameter nor computed from them
  kEstimateFromOther = 615,           // E a computed name uses such a name
  kEstimateAlphaOutOfRange = 616,     // E ESTIMATE's ALPHA= in (0, 1)
  kContrastDataVariable = 621,        // E as 601, 613, 614 and 615, for CONTRAST
  kContrastFromData = 627,
  kContrastNotParameter = 628,
  kContrastFromOther = 629,
  kAdditionalEstimatesTitle = 604,  // T
  kEstimateTValueHeader = 605,
  kEstimateProbTHeader = 606,
  kCovAddEstTitle = 607,
  kCorrAddEstTitle = 608,
  kDerAddEstTitle = 609,
  kCovarianceLabel = 610,
  kCorrelationLabel = 611,
  kDerivativesLabel = 612,
  kContrastsTitle = 214,
  kNumDfHeader = 623,
  kDenDfHeader = 624,
  kContrastFValueHeader = 625,
  kContrastProbFHeader = 626,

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

  // OUTPUT= data sets, the observation diagnostics and HOUGAARD
  kOutputUnavailable = 16,      // E memory or the OUTPUT= data set not available
  kOutputAlphaOutOfRange = 60,  // W ALPHA= of the OUTPUT statement outside (0, 1): the procedure's is used
  kOutputAlphaConflict = 64,    // N OUTPUT statements give different ALPHA= values
  kSkewnessHeader = 108,
  kOutputParmsNames = 110,  // N names of the PARMS= variables follow
  kLeverageLabel = 113,
  kWeightLabel = 115,
  kStdiLabel = 116,
  kOutputStatisticsTitle = 140,
  kObservationHeader = 141,
  kWeightHeader = 142,
  kResidualHeader = 143,
  kStudentizedResidualHeader = 144,
  kResidualExpectationHeader = 145,
  kProjectedResidualHeader = 146,
  kStudentizedProjectedHeader = 147,
  kTangentLeverageHeader = 148,
  kJacobianLeverageHeader = 149,
  kIntrinsicAccelerationHeader = 150,
  kParameterEffectsAccelerationHeader = 151,
  kLmaxHeader = 152,
  kPredictedHeader = 153,
  kResidualExpectationLabel = 162,
  kProjectedResidualLabel = 163,
  kStudentizedProjectedLabel = 164,
  kJacobianLeverageLabel = 165,
  kLmaxLabel = 166,
  // BOOTSTRAP (and the PROFILE refusal)
  kResamplingUnavailable = 431,        // E PROFILE or BOOTSTRAP cannot run: the reason
  kRefitProgramFailed = 438,           // E PROFILE or BOOTSTRAP cannot refit the model: the reason
  kRefitMemory = 472,                  // E memory for the refits
  kBootstrapNotConverged = 473,        // W skipped: the fit did not converge
  kBootstrapSingular = 474,            // W skipped: singular covariance
  kSeedTooLarge = 481,                 // N SEED= too large
  kSeedNegative = 482,                 // N SEED= negative
  kBootstrapNotPd = 484,               // W skipped: covariance not positive definite
  kBootstrapIntervalsComputed = 497,   // N the group's bootstrap intervals are computed
  kBootstrapUnused = 485,              // N observations read but not used
  kBootstrapSampleCount = 486,         // N the number of samples drawn
  kBootIndexLabel = 491,               // T
  kBootSeedLabel = 492,                // T
  kBootSseLabel = 493,                 // T
  kBootstrapMatrixTitle = 494,         // T "Bootstrap %s Matrix"
  kBcLimitsHeader = 498,               // T
  kPercentileLimitsHeader = 499,       // T
  kNormalLimitsHeader = 500,           // T
  kBootStdDevHeader = 501,             // T
  kResidualWithWeights = 502,          // N DGP=RESIDUAL with _WEIGHT_: wild
  kWildWithoutWeights = 503,           // N DGP=WILD without _WEIGHT_: residual
  kBootstrapComputedDependent = 741,   // E the program assigns the dependent
  kBootstrapCharacterVariable = 742,   // E the program reads a character variable
  kBootstrapRetain = 743,              // E a RETAIN or CONTROL statement
  kBootstrapTooFewObservations = 744,  // W ADJSSE with n <= p: group skipped
  kBootstrapSamplesFailed = 745,       // N refits that failed, of all
  kBootstrapLoss = 746,                // E _LOSS_ or _RESID_
  kBootstrapFewSamplesRefitted = 781,  // W fewer than half of the samples refitted
  kBootstrapNoSampleRefitted = 782,    // W no sample refitted
  kProfileRefitsFailed = 783,          // N refits of a profile or the jackknife failed
  kProfileManyRefitsFailed = 784,      // W half or more of them failed
  kProfileHeldByBound = 785,           // N a parameter a bound holds is not profiled
  kProfileNoStandardError = 786,       // N a parameter without a usable standard error is not profiled
  kBootstrapInterrupted = 861,         // N samples done of all when an interrupt stopped them
  kBootstrapBadUniform = 866,          // E the generator gave a uniform outside (0, 1): no more draws
  // PROFILE
  kProfileReferenceMoved = 425,       // N the base refit moved an estimate by more than 5%
  kObservationLeftOutLabel = 441,     // T the profile data set's _OBS_INF_MEAS_
  kProfileNotAvailable = 429,         // E a model PROFILE cannot refit
  kProfileNotAParameter = 434,        // W a PROFILE name that is not a parameter
  kProfileNotConverged = 435,         // W the group's fit did not converge
  kProfileSingular = 436,             // W skipped: singular covariance
  kProfileNotPd = 439,                // W skipped: covariance not positive definite
  kProfileRangeMissing = 437,         // E a RANGE= value is missing
  kProfiledParameterLabel = 440,      // T
  kProfileTLabel = 451,               // T _LSTAT_, and the graph data's LikelihoodRatioPivotalStat
  kWaldTLabel = 452,                  // T _WSTAT_, and the graph data's WaldPivotalStat
  kProfileObservationsNotUsed = 483,  // N observations read but not used
};
}  // namespace proc_msg

namespace optim_msg {
enum : std::int32_t {
  kMarquardtSystemFailed = 64,  // N the Marquardt system could not be solved
  kNoAcceptableStep = 68,       // N no acceptable step within MAXSUBIT
  kHistoryCaption = 282,        // T caption of an iteration's trace
  kHistoryNone = 283,           // T
  kGaussNewtonFailed = 634,     // N Gauss-Newton failed; Marquardt from here on
  kRestorationStopped = 670,    // N feasibility restoration stopped
  kActiveGradientsTitle = 667,  // T listing of the active constraints' gradients
  kConstraintHeading = 668,     // T heading of that listing's label column
  kFactoredRowsTitle = 669,     // T listing of the factored gradients
  kDependentConstraints = 682,  // N active constraints linearly dependent
  kSingularRowsNote = 202,      // N rank and singular rows
  kInverseTitle = 203,          // T title of the inverse printed at the solution
  kIterationInformation = 227,  // T
  kEstimationErrors = 399,      // T
  kSingularRowsTitle = 767,     // T
  kIterationHeading = 800,      // T "Iteration": the IterInfo column, and the caption without a label
  kParameterVectorTitle = 335,  // T the parameters after a feasibility correction
  kParameterChangeTitle = 204,  // T the step of an iteration, with its caption
  kCrossProductsTitle = 284,    // T the cross products of an iteration, with its caption
};
}  // namespace optim_msg

// The wording of the graphs (catalogue 305): titles, labels, axis and
// legend words, and the groups' labels.
namespace graph_msg {
enum : std::int32_t {
  // the fit plots and their score grids
  kUpperMean = 174,
  kLowerMean = 175,
  kUpperPrediction = 176,
  kLowerPrediction = 177,
  kObservedWord = 178,
  kWeightedPredictionLimits = 299,
  kPredictionLimits = 300,
  kConfidenceLimits = 301,
  kFitSublabel = 302,
  kContourSublabel = 303,
  kFitNoLimits = 304,
  kFitBothLimits = 305,
  kFitPredictionLimits = 306,
  kFitConfidenceLimits = 307,
  kContourLabel = 308,
  kContourOptionUnused = 309,  // W OBS= or CONTLEG without two regressors
  // the diagnostics, leverage and residual graphs
  kByWords = 205,
  kExpectationTitle = 206,
  kExpectationLabel = 207,
  kExpectationWord = 208,
  kExpectationShort = 209,
  kRawWord = 210,
  kProjectedWord = 211,
  kBoxTitle = 212,
  kResidualWord = 213,
  kStudentizedRaw = 215,
  kStudentizedProjected = 216,
  kShortProjected = 218,
  kShortStudentizedProjected = 219,
  kTanLevWord = 220,
  kTanLevShort = 221,
  kJacLevWord = 222,
  kJacLevShort = 223,
  kPercentWord = 224,
  kRawLegend = 225,
  kProjectedLegend = 226,
  kStudentizedRawWord = 227,
  kStudentizedProjectedWord = 228,
  kStudentizedWord = 229,
  kByFor = 230,
  kHistogramSublabel = 231,
  kHistogramLabel = 232,
  kObservedByPredicted = 233,
  kObservedByPredictedFor = 234,
  kBoxLabel = 235,
  kBoxSublabel = 236,
  kPredictedAxis = 237,  // the x axis of the plots against predicted values
  kPredictedAxisShort = 238,
  kDiagnosticsGroup = 239,
  kPanelTitle = 240,
  kPredictedWord = 242,
  kPanelLabel = 243,
  kRawHistogramTitle = 244,
  kProjectedHistogramTitle = 245,
  kTangentLeverage = 252,
  kJacobianLeverage = 253,
  kLeverage = 254,
  kLocalInfluence = 257,
  kLeverageTitle = 258,
  kInfluenceTitle = 259,
  kLeverageLabel = 260,
  kAxisWord = 261,
  kAxisShort = 262,
  kTangentLegend = 263,
  kTangentShort = 264,
  kJacobianLegend = 265,
  kJacobianShort = 266,
  kLeverageBoth = 267,
  kInfluenceShort = 268,
  kLeverageGroup = 280,
  kPanelTitleFormat = 400,
  kBothKinds = 401,
  kRawKind = 402,
  kProjectedKind = 403,
  kLoessBoth = 404,
  kLoessOne = 405,
  kLoessRaw = 406,
  kLoessProjected = 407,
  kByRegressor = 408,
  kShortRaw = 409,
  kShortProjectedY = 410,
  kResidualY = 411,
  kResidualLabel = 412,
  kSmoothResidualLabel = 413,
  kPanelNumber = 414,
  kPanelGraphLabel = 415,
  kSmoothPanelGraphLabel = 416,
  kResidualGroup = 417,
  kRawY = 420,
  kProjectedY = 421,
  // the profile, jackknife and bootstrap graphs
  kGraphDataLabel = 450,  // the profile, jackknife and bootstrap data objects
  // labels of the profile and jackknife data's columns (with 141, 72, 451, 452)
  kUpperWaldLabel = 445,
  kLowerWaldLabel = 446,
  kPercentChangeLabel = 453,
  kStatTypeLabel = 455,
  kParameterValueLabel = 456,
  kReferenceValueLabel = 457,
  kJackknifeTitle = 460,
  kJackknifeLabel = 461,
  kProfileLabel = 462,
  kCurveLabel = 463,
  kProfileGroup = 464,
  kCurveGroup = 465,
  kJackknifeGroup = 466,
  kBootstrapHistogramLabel = 477,
  kBootstrapScatterLabel = 478,
  kBootstrapHistogramGroup = 479,
  kBootstrapScatterGroup = 480,
};
}  // namespace graph_msg

}  // namespace kovdorv
