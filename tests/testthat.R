library(testthat)
library(sylvetra)

test_check("sylvetra")
