./x, as the README's quick start calls it: --help is the usage, whole, and ends with 0; an unknown word
is named, then the usage, on standard error, and ends with 2; so does no word at all.

  $ . "$COLLEGAMENTI_SOURCE/tests/docs/transcript.sh"
  $ x=$COLLEGAMENTI_SOURCE/x
  $ "$x" --help > usage; echo $?; head -n 1 usage; grep -c '^  ./x ' usage
  0
  One entry point for building, running and testing collegamenti on Debian or Ubuntu.
  12
  $ "$x" frobnica 2> said; echo $?; head -n 2 said; tail -n +2 said | diff usage - && echo the usage
  2
  x: unknown word 'frobnica'
  One entry point for building, running and testing collegamenti on Debian or Ubuntu.
  the usage
  $ "$x" 2> said; echo $?; diff usage said && echo the usage
  2
  the usage
  $ "$x" run --frobnica; "$x" test --frobnica; "$x" package --frobnica
  x: unknown option --frobnica (run takes the program's arguments, after --)
  x: unknown option --frobnica (test takes only --sanitize or --sanitize=thread)
  x: unknown option --frobnica (package takes --deb or --zip)
  [2]
  $ documents says "$readme" "an unknown word is named, then the usage"
  an unknown word is named, then the usage
