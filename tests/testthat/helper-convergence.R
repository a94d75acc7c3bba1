# The value of `code` and the messages of the convergence warnings it gives,
# which are muffled.
convergence_warnings <- function(code) {
  messages <- character()
  value <- withCallingHandlers(code,
    sylvetra_convergence_warning = function(w) {
      messages <<- c(messages, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, messages = messages)
}

# The value of `code`, whose fits are kept short on purpose: their
# convergence warnings are muffled, any other warning passes.
short_fit <- function(code) {
  withCallingHandlers(code, sylvetra_convergence_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}
