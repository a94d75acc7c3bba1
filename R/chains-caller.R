# Work that a future runs on for the R session that launched it (the chains
# of a fit, the tiles of a map) stops once that session has died: a worker
# of a multisession plan would otherwise run to the end of its task at full
# speed for no one, since it only reads from the session between tasks.

# The process that launches the work, as its workers can check it.
calling_process <- function() {
  list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
}

# An error once `caller` (from calling_process()) has died. Only a worker
# on the caller's machine can tell; elsewhere this does nothing, as it does
# in the calling process itself.
stop_if_caller_gone <- function(caller) {
  if (caller$pid == Sys.getpid() || .Platform$OS.type != "unix" ||
        Sys.info()[["nodename"]] != caller$host) {
    return(invisible())
  }
  if (!process_running(caller$pid)) {
    abort_frontend(
      "the R session that started this work (process %d) has ended",
      caller$pid)
  }
  invisible()
}

# Whether process `pid` runs: where /proc tells, a process that has ended
# but not been reaped (a zombie) does not.
process_running <- function(pid) {
  if (!dir.exists("/proc/self")) return(isTRUE(tools::pskill(pid, 0L)))
  status <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid,
    "stat"), n = 1L), error = function(error) character()))
  length(status) == 1 && !grepl("^[0-9]+ [(].*[)] [ZX]", status)
}
