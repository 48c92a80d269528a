<?php
// Runs the encoder module with the command line; its result is the exit status.
exit(kestralon_encode_main($argv));
