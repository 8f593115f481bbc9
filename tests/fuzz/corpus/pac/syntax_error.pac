http://bad.test/
bad.test
var x = ;
