from halvin.common.enum_ import StrEnum, auto

class InferenceServiceLoggerType(StrEnum):
    external = "external"
    internal = "internal"

class InferenceDatabaseRecordsMatchType(StrEnum):
    eq = "eq"
    like = "like"
    gt = "gt"
    lt = "lt"
    gte = "gte"
    lte = "lte"
    ne = "ne"

class InferenceDatabaseRecordsSortOrderType(StrEnum):
    asc = "asc"
    desc = "desc"
